#include "base/hex.hpp"

#include <array>
#include <cstring>

namespace zvm::base {

namespace {

// The two digits of every byte value, side by side: one load per byte (digests are hexed on every
// frame of a verified pass).
constexpr std::array<char, 512> kDigitPairs = [] {
    std::array<char, 512> pairs{};
    for (std::size_t b = 0; b < 256; ++b) {
        pairs[2 * b] = hex_detail::kDigits[b >> 4];
        pairs[2 * b + 1] = hex_detail::kDigits[b & 0x0F];
    }
    return pairs;
}();

}  // namespace

void hex_encode_to(std::span<const std::uint8_t> bytes, char* out) noexcept {
    for (const std::uint8_t b : bytes) {
        std::memcpy(out, &kDigitPairs[2 * std::size_t{b}], 2);
        out += 2;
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
