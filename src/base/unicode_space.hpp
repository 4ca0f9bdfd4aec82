// Unicode white space (the characters with the White_Space property: ASCII space and the controls
// U+0009-U+000D, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) in
// UTF-8 text. Bytes that are not valid UTF-8 are never white space.
#pragma once

#include <cstddef>
#include <string_view>

namespace zvm::base {

// Length in bytes of the white space character `text` starts with, or 0.
[[nodiscard]] std::size_t unicode_space_prefix(std::string_view text) noexcept;

// Length in bytes of the white space character `text` ends with, or 0.
[[nodiscard]] std::size_t unicode_space_suffix(std::string_view text) noexcept;

// `text` without the white space at both ends.
[[nodiscard]] std::string_view trim_unicode_space(std::string_view text) noexcept;

}  // namespace zvm::base
