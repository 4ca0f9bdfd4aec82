// Views between text and bytes, for the many places where a fixed text is used as bytes (AAD,
// file contents) or bytes are read as text. No copies are made.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace zvm::base {

[[nodiscard]] inline std::span<const std::uint8_t> byte_view(std::string_view text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

[[nodiscard]] inline std::string_view text_view(std::span<const std::uint8_t> bytes) noexcept {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace zvm::base
