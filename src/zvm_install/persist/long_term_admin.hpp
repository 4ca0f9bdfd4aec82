// Making and filling the founder's long-term store (long_term.hpp), for the maintainer's
// zvm-long-term program: the store the release tools read their credentials from.
//
// A store is made whole in a fresh folder beside the long-term root and renamed into place, so the
// root holds either nothing or a complete store (kdf.json and persist/identity.json), never half of
// one. kdf.json is the compact record of phrase.hpp with a fresh 16-byte salt and the fixed Argon2id
// parameters; the store's identity is the user name kFounderUsername with a new founder id.
//
// Phrases are asked for as the release tools ask (read_phrase: the dialog, else the terminal) and
// normalised the same way, so a phrase accepted here opens the store for them. Secret values are
// never taken from the command line: they are typed on the terminal with echo off, or read from
// standard input when it is not a terminal, and trimmed of white space at both ends as the release
// tools trim their environment variables.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "zvm_install/groundwork.hpp"
#include "zvm_install/persist/persist.hpp"

namespace zvm::install::long_term {

inline constexpr std::string_view kFounderUsername = "founder";

inline constexpr std::string_view kChoosePhrasePrompt = "Choose the three-word long-term phrase.";
inline constexpr std::string_view kRepeatPhrasePrompt = "Enter the same three-word long-term phrase again.";
inline constexpr std::string_view kPhrasesDiffer = "the two long-term phrases differ";
inline constexpr std::string_view kLabelInvalid =
    "secret label must be printable ASCII without spaces (for example bunny.api_key)";
inline constexpr std::size_t kValueLimit = 65536;
inline constexpr std::string_view kValueTooLong = "secret value is longer than 65536 bytes";
inline constexpr std::string_view kValueEmpty = "secret value is empty";
inline constexpr std::string_view kValueUnreadable = "secret value could not be read";

// "long-term store already exists at {root}; it is kept as it is"
[[nodiscard]] std::string already_exists(const std::filesystem::path& root);
// "secret value for {label}: ", the terminal prompt (on standard error).
[[nodiscard]] std::string value_prompt(std::string_view label);

// Makes the store at `root` keyed by `phrase` (its bytes exactly as given; pass a normalised one).
// The parent folder is created 0700 where missing. Errors: already_exists(root) when anything is at
// `root` (a link included); "random generation failed"; "long-term persist key derivation failed";
// those of Persist::create; the operating system's text.
[[nodiscard]] Result<void> create(const std::filesystem::path& root, std::string_view phrase);

// Appends the secret to the store's log (a later value of a label replaces an earlier one) and
// rebuilds the index. Errors: kLabelInvalid; those of the log append ("secret value is not valid
// UTF-8", ...) and of rebuilding the index.
[[nodiscard]] Result<void> put_secret(Persist& store, std::string_view label, const SecretString& value);

// The commands of zvm-long-term, on the long-term root under HOME; each prints its key=value lines.
//
// init: refuses an existing store before asking; asks for a phrase twice; creates; prints
// "long_term=created" and "root=<root>". Errors: "HOME is not set", already_exists, kPhrasesDiffer,
// those of read_phrase and of create.
[[nodiscard]] Result<void> init_command();
// set LABEL: asks for the phrase, opens the store, then reads the value; prints "secret_set=<label>".
// Errors: kLabelInvalid (before anything is asked), "HOME is not set", those of read_phrase and
// long_term::open, kValueUnreadable, kValueTooLong, kValueEmpty, those of put_secret.
[[nodiscard]] Result<void> set_command(std::string_view label);
// labels: asks for the phrase, opens the store, prints "label=<label>" for each secret in byte order
// (control bytes and backslashes written as \xNN). Errors: "HOME is not set", those of read_phrase,
// long_term::open and of reading the labels.
[[nodiscard]] Result<void> labels_command();

}  // namespace zvm::install::long_term
