// The role that install records carry. There is one: the platform.
#pragma once

#include <string_view>

#include "base/result.hpp"
#include "zvm_install/groundwork.hpp"

namespace zvm::install {

enum class SystemRole { platform };

// Prefix of the error for any other text; the text read follows in double quotes.
inline constexpr std::string_view kUnknownSystemRole = "unknown system role";

// The JSON string of a role: "platform".
[[nodiscard]] std::string_view to_string(SystemRole role) noexcept;

// Exactly "platform" (case-sensitive). Errors: kUnknownSystemRole followed by " \"TEXT\"".
[[nodiscard]] Result<SystemRole> parse_system_role(std::string_view text);

}  // namespace zvm::install
