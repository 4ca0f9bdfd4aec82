/*
 * Turns feature frames into bytes and back so that any input the decoder accepts is exactly what
 * the encoder writes for the result. Decoding checks the total size and the id, then carries one
 * position through two varint reads, and takes what remains as payload once the declared length
 * matches it. The varint reader uses the size function to refuse longer spellings and the encoder
 * uses it to reserve room, so that function and the writer must agree on every value.
 */
#include "zvm_p2p/zvmfeature_frame.hpp"

#include <bit>
#include <cstring>
#include <limits>

#include "base/result.hpp"

namespace zvm::p2p {
namespace {

constexpr std::size_t VERSION_BYTE = 6;
// Zero-based index of the tenth byte: the nine before it carry 7 bits each, 63 in all.
constexpr unsigned LAST_VARINT_BYTE = MAX_VARINT_SIZE - 1;

}  // namespace

std::size_t varint_size(std::uint64_t value) noexcept {
    // ceil(bits / 7), and one byte for 0.
    const auto bits = static_cast<std::size_t>(std::bit_width(value));
    // 127 has 7 bits and takes 13 / 7 = 1 byte, 128 has 8 and takes 14 / 7 = 2, and a full 64 bits
    // take 70 / 7 = 10.
    return bits == 0 ? 1 : (bits + 6) / 7;
}

void write_varint(std::vector<std::uint8_t>& out, std::uint64_t value) {
    while (value >= 0x80) {
        // The cast keeps the low eight bits, so 300 (0x12C) gives 0xAC here and then 0x02 as the
        // last byte.
        out.push_back(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

P2PResult<std::uint64_t> read_varint(std::span<const std::uint8_t> input, std::size_t& position) noexcept {
    if (position >= input.size()) return fail(P2PError::protocol(TEXT_TRUNCATED_VARINT));
    const std::span<const std::uint8_t> rest = input.subspan(position);
    std::uint64_t value = 0;
    std::size_t used = 0;
    for (unsigned k = 0;; ++k) {
        if (k >= rest.size()) return fail(P2PError::protocol(TEXT_TRUNCATED_VARINT));
        const std::uint8_t byte = rest[k];
        if (k == LAST_VARINT_BYTE) {
            // The tenth byte is taken whole and can only carry bit 63.
            if (byte > 1) return fail(P2PError::protocol(TEXT_VARINT_OVERFLOW));
            value |= std::uint64_t{byte} << 63;
            used = MAX_VARINT_SIZE;
            break;
        }
        value |= std::uint64_t{byte & 0x7Fu} << (7 * k);
        if ((byte & 0x80) == 0) {
            used = k + 1;
            break;
        }
    }
    // The bytes 80 00 read as 0 with two bytes used where one is enough, so they are refused
    // before `position` moves.
    if (used != varint_size(value)) return fail(P2PError::protocol(TEXT_NON_CANONICAL_VARINT));
    position += used;
    return value;
}

P2PResult<ZvmFeatureFrame> ZvmFeatureFrame::decode_exact(std::span<const std::uint8_t> input) {
    if (input.size() > MAX_FEATURE_FRAME_SIZE) return fail(P2PError::message_too_large());
    if (input.size() < UUID_SIZE) return fail(P2PError::protocol(TEXT_TRUNCATED_FEATURE_ID));
    if ((input[VERSION_BYTE] & 0xF0) != 0x70) return fail(P2PError::invalid_feature_id());

    std::size_t position = UUID_SIZE;
    const std::uint64_t header_value = TRY(read_varint(input, position));
    const std::uint64_t length = TRY(read_varint(input, position));
    const std::uint64_t start = position;
    // Tested before adding: a wrapped sum would fall below `start` and be reported as a mismatch
    // instead.
    if (length > std::numeric_limits<std::uint64_t>::max() - start) {
        return fail(P2PError::protocol(TEXT_PAYLOAD_LENGTH_OVERFLOW));
    }
    if (start + length != input.size()) return fail(P2PError::protocol(TEXT_PAYLOAD_LENGTH_MISMATCH));

    ZvmFeatureFrame frame;
    std::memcpy(frame.feature_id.data(), input.data(), UUID_SIZE);
    frame.header_value = header_value;
    frame.payload.assign(input.begin() + static_cast<std::ptrdiff_t>(position), input.end());
    return frame;
}

std::vector<std::uint8_t> ZvmFeatureFrame::encode() const {
    std::vector<std::uint8_t> out;
    out.reserve(UUID_SIZE + varint_size(header_value) + varint_size(payload.size()) + payload.size());
    out.insert(out.end(), feature_id.begin(), feature_id.end());
    write_varint(out, header_value);
    write_varint(out, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

}  // namespace zvm::p2p
