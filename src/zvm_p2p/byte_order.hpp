// Fixed-width integer loads and stores in a named byte order. The packet header is big-endian; chunk
// and metadata records are little-endian. Callers check the length before they load.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zvm::p2p::bytes {

template <class T>
[[nodiscard]] constexpr T load_be(const std::uint8_t* p) noexcept {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>((value << 8) | p[i]);
    return value;
}

template <class T>
[[nodiscard]] constexpr T load_le(const std::uint8_t* p) noexcept {
    T value = 0;
    for (std::size_t i = sizeof(T); i-- > 0;) value = static_cast<T>((value << 8) | p[i]);
    return value;
}

template <class T>
constexpr void store_be(std::uint8_t* p, T value) noexcept {
    for (std::size_t i = sizeof(T); i-- > 0;) {
        p[i] = static_cast<std::uint8_t>(value);
        value = static_cast<T>(value >> 8);
    }
}

template <class T>
constexpr void store_le(std::uint8_t* p, T value) noexcept {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        p[i] = static_cast<std::uint8_t>(value);
        value = static_cast<T>(value >> 8);
    }
}

}  // namespace zvm::p2p::bytes
