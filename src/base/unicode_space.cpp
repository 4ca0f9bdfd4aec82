/*
 * Recognises white space by comparing raw UTF-8 bytes, without decoding code points. The suffix
 * search reuses the prefix test, and trimming repeats each until it returns 0.
 */
#include "base/unicode_space.hpp"

namespace zvm::base {

std::size_t unicode_space_prefix(std::string_view t) noexcept {
    if (t.empty()) return 0;
    const auto b0 = static_cast<unsigned char>(t[0]);
    if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
    if (t.size() >= 2 && b0 == 0xC2 && (t[1] == '\x85' || t[1] == '\xA0')) return 2;  // U+0085, U+00A0
    if (t.size() < 3) return 0;
    const auto b1 = static_cast<unsigned char>(t[1]), b2 = static_cast<unsigned char>(t[2]);
    if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
    if (b0 == 0xE2 && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) {
        return 3;  // U+2000-U+200A, U+2028, U+2029, U+202F
    }
    if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
    if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
    return 0;
}

std::size_t unicode_space_suffix(std::string_view t) noexcept {
    // Tries the last 1, 2, then 3 bytes and accepts a tail only when one character fills it
    // exactly. For text ending in E2 80 83, the tails 83 and 80 83 give 0, and the full three
    // bytes give 3.
    for (std::size_t len = 1; len <= 3 && len <= t.size(); ++len) {
        if (unicode_space_prefix(t.substr(t.size() - len)) == len) return len;
    }
    return 0;
}

std::string_view trim_unicode_space(std::string_view t) noexcept {
    while (std::size_t n = unicode_space_prefix(t)) t.remove_prefix(n);
    while (std::size_t n = unicode_space_suffix(t)) t.remove_suffix(n);
    return t;
}

}  // namespace zvm::base
