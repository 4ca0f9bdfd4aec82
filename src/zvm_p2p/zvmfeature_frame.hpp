// Feature frames: how a peer hands a Connector one feature inside one data-packet plaintext.
//
//   feature id (16, a UUIDv7 in binary) | header_value (varint) | payload length (varint) | payload
//
// Varints are unsigned LEB128, at most 10 bytes, the tenth byte only 0x00 or 0x01 (bit 63), and only
// in their shortest form. The frame ends exactly where the payload ends and is at most 1 MiB. With
// these rules every frame has exactly one encoding.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "zvm_p2p/error.hpp"
#include "zvm_p2p/limits.hpp"

namespace zvm::p2p {

// Protocol texts.
inline constexpr std::string_view TEXT_TRUNCATED_FEATURE_ID = "truncated zvmfeature id";
inline constexpr std::string_view TEXT_TRUNCATED_VARINT = "truncated zvmfeature varint";
inline constexpr std::string_view TEXT_VARINT_OVERFLOW = "zvmfeature varint overflow";
inline constexpr std::string_view TEXT_NON_CANONICAL_VARINT = "non-canonical zvmfeature varint";
inline constexpr std::string_view TEXT_PAYLOAD_LENGTH_OVERFLOW = "zvmfeature payload length overflow";
inline constexpr std::string_view TEXT_PAYLOAD_LENGTH_MISMATCH =
    "zvmfeature payload length does not exactly match input";

struct ZvmFeatureFrame {
    std::array<std::uint8_t, UUID_SIZE> feature_id{};
    std::uint64_t header_value = 0;  // carried as read, not interpreted
    std::vector<std::uint8_t> payload;

    // Decodes exactly one frame filling all of `input`; the payload is copied. Checks, in order:
    //   MessageTooLarge                        input over MAX_FEATURE_FRAME_SIZE bytes
    //   Protocol TEXT_TRUNCATED_FEATURE_ID     under 16 bytes
    //   InvalidFeatureId                       version nibble (byte 6) not 7; variant bits not checked
    //   read_varint's errors                   header_value, then payload length
    //   Protocol TEXT_PAYLOAD_LENGTH_OVERFLOW  position + length overflows 64 bits
    //   Protocol TEXT_PAYLOAD_LENGTH_MISMATCH  position + length is not the input length
    [[nodiscard]] static P2PResult<ZvmFeatureFrame> decode_exact(std::span<const std::uint8_t> input);

    // The frame's encoding, written as given: decode_exact accepts it when the feature id is a UUIDv7
    // and the result is at most MAX_FEATURE_FRAME_SIZE bytes.
    [[nodiscard]] std::vector<std::uint8_t> encode() const;

    friend bool operator==(const ZvmFeatureFrame&, const ZvmFeatureFrame&) = default;
};

// Reads one varint at `position` and advances `position` past it; on failure `position` is unchanged.
// Errors (Protocol): TEXT_TRUNCATED_VARINT (no byte at `position`, or the input ends after a byte that
// announced another), TEXT_VARINT_OVERFLOW (a tenth byte above 1), TEXT_NON_CANONICAL_VARINT (longer
// than the value's shortest encoding).
[[nodiscard]] P2PResult<std::uint64_t> read_varint(std::span<const std::uint8_t> input,
                                                   std::size_t& position) noexcept;

// The number of bytes of the shortest encoding of `value` (1 to 10).
[[nodiscard]] std::size_t varint_size(std::uint64_t value) noexcept;

// Appends the shortest encoding of `value`.
void write_varint(std::vector<std::uint8_t>& out, std::uint64_t value);

}  // namespace zvm::p2p
