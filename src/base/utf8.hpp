// UTF-8 validation: environment values and command-line arguments arrive as raw bytes.
#pragma once

#include <string>
#include <string_view>

namespace zvm::base {

// True when the bytes are well-formed UTF-8 (RFC 3629: no overlong forms, no surrogates, nothing
// above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

// The bytes as UTF-8 text: well-formed sequences are kept, and each maximal part of an ill-formed
// sequence becomes U+FFFD (the replacement the Unicode standard recommends, as Rust's
// from_utf8_lossy and WHATWG decoders do). Paths become display texts this way.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

}  // namespace zvm::base
