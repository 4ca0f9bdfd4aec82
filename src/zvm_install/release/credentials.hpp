// Where the maintainer tools get their credentials: the environment first, the founder's long-term
// store second.
//
// A label such as "apple.notarization.team_id" has the environment variable
// APPLE_NOTARIZATION_TEAM_ID ("." becomes "_", letters in upper case). A variable counts when it is
// set, valid UTF-8 and not blank; its value is trimmed of white space. Without one, the long-term
// phrase is asked for (the dialog, else the terminal), the long-term store is opened with it and the
// label is looked up; every such lookup asks and opens again. The phrase is wiped before returning,
// and so is every copy of a value except the one returned.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "zvm_install/groundwork.hpp"

namespace zvm::install {

// After the label: the store has no secret of that name.
inline constexpr std::string_view kMissingFromLongTermSuffix = " is missing from long-term persist";

// The environment variable of a label.
[[nodiscard]] std::string environment_variable_of(std::string_view label);

// The trimmed value of an environment variable that is set, valid UTF-8 and not blank.
[[nodiscard]] std::optional<base::SecretString> environment_value(std::string_view variable);

// A credential by label from the long-term store alone: asks for the phrase, opens the store and
// looks the label up. Errors: as load_secret.
[[nodiscard]] base::Result<base::SecretString> load_long_term_secret(std::string_view label);

// A credential by label, from its environment variable, else from the long-term store.
// Errors: label + kMissingFromLongTermSuffix; those of read_phrase (phrase.hpp), "HOME is not set",
// and those of long_term::open, unchanged; those of reading the store's secret index.
[[nodiscard]] base::Result<base::SecretString> load_secret(std::string_view label);

}  // namespace zvm::install
