/*
 * Turns bytes into hexadecimal text, high nibble first; hex_encode sizes the string at two
 * characters per byte, which hex_encode_to fills without a bounds check.
 */
#include "zvm_install/hex.hpp"

namespace zvm::install {

void hex_encode_to(std::span<const std::uint8_t> bytes, char* out) noexcept {
    for (const std::uint8_t b : bytes) {
        *out++ = hex_detail::kDigits[b >> 4];
        *out++ = hex_detail::kDigits[b & 0x0F];
    }
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
    std::string text(bytes.size() * 2, '\0');
    hex_encode_to(bytes, text.data());
    return text;
}

}  // namespace zvm::install
