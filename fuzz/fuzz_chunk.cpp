// FrameChunk::deserialize on arbitrary records, checked against the rules read directly from the
// bytes; an accepted chunk serializes back to the record's header and payload.
#include <cstddef>
#include <cstdint>

#include "check.hpp"
#include "zvm_p2p/chunking.hpp"

using namespace zvm::p2p;

namespace {

// Reads n bytes at p as a little-endian number, highest index first: bytes 34 12 (hex) with n = 2
// give 0x12, then 0x1234. The caller must have checked that p has n bytes.
std::uint64_t le(const std::uint8_t* p, int n) {
    std::uint64_t v = 0;
    for (int i = n; i-- > 0;) v = (v << 8) | p[i];
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> record(data, size);
    const auto chunk = FrameChunk::deserialize(record);

    std::optional<std::string_view> expected;
    if (size < MIN_CHUNK_RECORD_SIZE) {
        expected = TEXT_CHUNK_TOO_SMALL;
    } else {
        // These reads reach byte 15 of the record, so the size test has to come first.
        const auto chunk_id = le(data + 8, 2), total = le(data + 10, 2), length = le(data + 12, 4);
        // Tested before the id: with a total of 0 every id is also out of range, and the error
        // text must match exactly.
        if (total == 0) {
            expected = TEXT_TOTAL_CHUNKS_ZERO;
        } else if (chunk_id >= total) {
            expected = TEXT_CHUNK_ID_OUT_OF_RANGE;
        } else if (length > MAX_CHUNK_SIZE) {
            expected = TEXT_CHUNK_PAYLOAD_TOO_LARGE;
        } else if (size < CHUNK_HEADER_SIZE + length) {
            expected = TEXT_CHUNK_PAYLOAD_TRUNCATED;
        }
    }
    if (expected) {
        FUZZ_CHECK(!chunk && chunk.error() == P2PError::wire_format(FixedText::from_static(*expected)));
        return 0;
    }
    FUZZ_CHECK(chunk.has_value());
    const auto encoded = chunk->serialize();
    // Bytes past the payload are left out of the comparison: the record may be longer, and a short
    // encoding is extended to the minimum size.
    const std::size_t meaningful = CHUNK_HEADER_SIZE + chunk->payload.size();
    FUZZ_CHECK(encoded.size() == std::max(meaningful, MIN_CHUNK_RECORD_SIZE));
    FUZZ_CHECK(zvm::fuzz::same_bytes(std::span(encoded).first(meaningful), record.first(meaningful)));
    return 0;
}
