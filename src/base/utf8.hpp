// UTF-8 validation: environment values and command-line arguments arrive as raw bytes.
#pragma once

#include <string_view>

namespace zvm::base {

// True when the bytes are well-formed UTF-8 (RFC 3629: no overlong forms, no surrogates, nothing
// above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

}  // namespace zvm::base
