// Frames larger than one data packet: a frame-metadata record announces a frame, then its chunks
// arrive in any order, each in its own packet, and a FrameReassembler yields the frame once all are in.
//
// Records are little-endian:
//   chunk     frame id (8) | chunk_id (2) | total_chunks (2) | payload length (4) | payload
//             at least 18 bytes even when the payload is shorter; bytes after the payload are ignored
//   metadata  0xFA | frame id (8) | total_chunks (2, not 0) | total size (4), exactly 15 bytes
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zvm_p2p/error.hpp"
#include "zvm_p2p/limits.hpp"

namespace zvm::p2p {

// WireFormat texts of chunk decoding.
inline constexpr std::string_view TEXT_CHUNK_TOO_SMALL = "Chunk buffer too small";
inline constexpr std::string_view TEXT_TOTAL_CHUNKS_ZERO = "total_chunks cannot be zero";
inline constexpr std::string_view TEXT_CHUNK_ID_OUT_OF_RANGE = "chunk_id must be < total_chunks";
inline constexpr std::string_view TEXT_CHUNK_PAYLOAD_TOO_LARGE = "chunk payload exceeds MAX_CHUNK_SIZE";
inline constexpr std::string_view TEXT_CHUNK_PAYLOAD_TRUNCATED = "chunk payload truncated";

struct FrameChunk {
    std::uint64_t frame_id = 0;
    std::uint16_t chunk_id = 0;      // 0-based position within the frame
    std::uint16_t total_chunks = 0;  // chunks in the frame, at least 1
    std::vector<std::uint8_t> payload;

    // Decodes one chunk record, copying its payload. Errors (WireFormat, checked in this order):
    // TEXT_CHUNK_TOO_SMALL, TEXT_TOTAL_CHUNKS_ZERO, TEXT_CHUNK_ID_OUT_OF_RANGE,
    // TEXT_CHUNK_PAYLOAD_TOO_LARGE, TEXT_CHUNK_PAYLOAD_TRUNCATED.
    [[nodiscard]] static P2PResult<FrameChunk> deserialize(std::span<const std::uint8_t> record);

    // The record for this chunk, zero-padded to MIN_CHUNK_RECORD_SIZE when the payload is shorter than
    // 2 bytes. deserialize accepts it when total_chunks is not 0, chunk_id is below it and the payload
    // is at most MAX_CHUNK_SIZE bytes.
    [[nodiscard]] std::vector<std::uint8_t> serialize() const;
};

// Writes the chunk record of `payload` (at most MAX_CHUNK_SIZE bytes) into `out`, replacing its
// content: the same bytes FrameChunk::serialize gives, zero-padded to MIN_CHUNK_RECORD_SIZE. Allocates
// only when `out` lacks the capacity, so a sender can reuse one vector for every chunk.
void write_chunk_record(std::uint64_t frame_id, std::uint16_t chunk_id, std::uint16_t total_chunks,
                        std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out);

struct FrameMetadata {
    std::uint64_t frame_id = 0;
    std::uint16_t total_chunks = 0;
    std::uint32_t total_size = 0;  // as announced; never compared with the assembled frame

    // The metadata record in `payload`, or nothing when it is not one (not exactly 15 bytes, marker
    // not 0xFA, or total_chunks 0), so that the caller can try its other control formats. Never fails.
    [[nodiscard]] static std::optional<FrameMetadata> from_control_payload(
        std::span<const std::uint8_t> payload) noexcept;

    [[nodiscard]] std::array<std::uint8_t, FRAME_METADATA_SIZE> to_control_payload() const noexcept;

    friend bool operator==(const FrameMetadata&, const FrameMetadata&) = default;
};

// Collects the chunks of up to MAX_PARTIAL_FRAMES frames at once and yields each frame whole.
//
// Never fails: bad, early (before the frame's metadata), duplicate and mismatched chunks are dropped
// silently, and a chunk whose total_chunks disagrees with the announcement discards the whole frame.
// Invariant: every partial frame is also announced; completing or discarding a frame forgets both.
// Memory: at most MAX_PARTIAL_FRAMES partial frames of at most 65535 chunks of MAX_CHUNK_SIZE bytes;
// announcements are kept until their frame completes, is discarded or is evicted.
class FrameReassembler {
public:
    FrameReassembler() = default;

    // Announces (or re-announces) a frame: replaces earlier metadata for its id and discards any chunks
    // already collected for it.
    void register_frame(const FrameMetadata& metadata);

    // Takes one chunk. Returns the frame (payloads concatenated in chunk_id order) when this chunk
    // completes it, otherwise nothing. When MAX_PARTIAL_FRAMES other frames are partial, a chunk that
    // starts a new one first evicts one of them (chunks and metadata).
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> add_chunk(FrameChunk chunk);

    [[nodiscard]] std::size_t partial_frames() const noexcept { return partial_.size(); }
    // Payload bytes held in partial frames.
    [[nodiscard]] std::size_t payload_bytes() const noexcept { return payload_bytes_; }
    // An estimate of the memory held: payloads, chunk slot tables and announcements, with the
    // allocator's share of each. What the owner's memory ceiling is checked against.
    [[nodiscard]] std::size_t held_bytes() const noexcept {
        return payload_bytes_ + slots_ * SLOT_COST + received_chunks_ * CHUNK_COST +
               announced_.size() * ANNOUNCEMENT_COST;
    }
    [[nodiscard]] std::size_t announced_frames() const noexcept { return announced_.size(); }
    [[nodiscard]] bool is_announced(std::uint64_t frame_id) const noexcept {
        return announced_.contains(frame_id);
    }

private:
    // Per chunk slot: its (empty) vector and its filled flag. Per received chunk: the allocation
    // that holds its payload. Per announcement: a hash-map node.
    static constexpr std::size_t SLOT_COST = sizeof(std::vector<std::uint8_t>) + 1;
    static constexpr std::size_t CHUNK_COST = 32;
    static constexpr std::size_t ANNOUNCEMENT_COST = 64;

    struct PartialFrame {
        // One slot per chunk (slots.size() is the frame's total_chunks); a chunk's payload is moved
        // in, never copied, until the frame is assembled. `filled` tells an empty payload from a
        // chunk not yet received.
        std::vector<std::vector<std::uint8_t>> slots;
        std::vector<bool> filled;
        std::size_t bytes = 0;  // sum of the received payload sizes: the frame's size when complete
        std::uint16_t received = 0;
    };

    void forget(std::uint64_t frame_id) noexcept;
    void drop_partial(std::unordered_map<std::uint64_t, PartialFrame>::iterator partial) noexcept;
    static std::vector<std::uint8_t> assemble(PartialFrame& frame);

    std::unordered_map<std::uint64_t, PartialFrame> partial_;
    std::unordered_map<std::uint64_t, FrameMetadata> announced_;
    // Totals over partial_: payload bytes, chunk slots, chunks received.
    std::size_t payload_bytes_ = 0;
    std::size_t slots_ = 0;
    std::size_t received_chunks_ = 0;
};

}  // namespace zvm::p2p
