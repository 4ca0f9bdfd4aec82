// Lower-case hexadecimal text: two digits per byte, most significant nibble first, no separators.
// (Decoding with its error texts is `hex_decode` in crypto.hpp; it reads digits through
// `hex_digit_value` below.)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace zvm::base {

namespace hex_detail {
inline constexpr char kDigits[] = "0123456789abcdef";

// 0-15 for '0'-'9', 'a'-'f', 'A'-'F'; 0xFF for every other byte.
inline constexpr std::array<std::uint8_t, 256> kValues = [] {
    std::array<std::uint8_t, 256> t{};
    t.fill(0xFF);
    for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<std::uint8_t>(i);
    for (int i = 0; i < 6; ++i) {
        t['a' + i] = static_cast<std::uint8_t>(10 + i);
        t['A' + i] = static_cast<std::uint8_t>(10 + i);
    }
    return t;
}();
}  // namespace hex_detail

// The value of one hexadecimal digit (either case), or 0xFF when the byte is not one.
[[nodiscard]] constexpr std::uint8_t hex_digit_value(char c) noexcept {
    return hex_detail::kValues[static_cast<unsigned char>(c)];
}

// Writes 2 * bytes.size() lower-case digits to `out`.
void hex_encode_to(std::span<const std::uint8_t> bytes, char* out) noexcept;

// Lower-case hexadecimal text of the bytes.
[[nodiscard]] std::string hex_encode(std::span<const std::uint8_t> bytes);

}  // namespace zvm::base
