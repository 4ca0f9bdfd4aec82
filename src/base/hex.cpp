#include "base/hex.hpp"

namespace zvm::base {

void hex_encode_to(std::span<const std::uint8_t> bytes, char* out) noexcept {
    for (const std::uint8_t b : bytes) {
        *out++ = hex_detail::kDigits[b >> 4];
        *out++ = hex_detail::kDigits[b & 0x0F];
    }
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
    const std::size_t size = bytes.size() * 2;
    std::string text;
    text.resize_and_overwrite(size, [&](char* out, std::size_t) {  // see base64_encode
        hex_encode_to(bytes, out);
        return size;
    });
    return text;
}

}  // namespace zvm::base
