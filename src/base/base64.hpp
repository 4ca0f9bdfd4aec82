// Base64 as RFC 4648 section 4 defines it: the standard alphabet (A-Z, a-z, 0-9, '+', '/') with '='
// padding. Decoding is strict and accepts only the canonical form that encoding produces: the length
// is a multiple of 4, padding is present and only at the end, the bits that padding leaves over are
// zero, and there is no white space or any other byte outside the alphabet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace zvm::base {

// Decoding errors (descriptive; formats report their own text for a bad field).
inline constexpr std::string_view kBase64BadLength = "Base64 length is not a multiple of 4";
inline constexpr std::string_view kBase64BadCharacter = "Base64 contains a byte outside the alphabet";
inline constexpr std::string_view kBase64BadPadding = "Base64 padding is not canonical";
inline constexpr std::string_view kBase64SizeMismatch = "Base64 does not decode to the expected size";

// Length of the encoding of `size` bytes.
[[nodiscard]] constexpr std::size_t base64_encoded_size(std::size_t size) noexcept {
    return (size + 2) / 3 * 4;
}

// Writes base64_encoded_size(bytes.size()) characters to `out`.
void base64_encode_to(std::span<const std::uint8_t> bytes, char* out) noexcept;

[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> bytes);

// The number of bytes `text` decodes to, judged by its length and padding alone.
// Errors: kBase64BadLength, kBase64BadPadding.
[[nodiscard]] Result<std::size_t> base64_decoded_size(std::string_view text);

// Decodes `text` into `out`, which must be exactly base64_decoded_size(text) bytes long (a fixed-size
// field decodes straight into its buffer). On failure `out` holds unspecified bytes.
// Errors: kBase64BadLength, kBase64BadPadding, kBase64SizeMismatch (nothing written), kBase64BadCharacter.
[[nodiscard]] Result<void> base64_decode_to(std::string_view text, std::span<std::uint8_t> out);

// Errors: as base64_decode_to.
[[nodiscard]] Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace zvm::base
