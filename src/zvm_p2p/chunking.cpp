/*
 * Converts chunk and metadata records to and from bytes, and rebuilds frames from their chunks.
 * The decoders check a record before anything is built from it, and both chunk encoders share
 * write_chunk_record. In the reassembler, register_frame must come before a frame's first chunk.
 * add_chunk then files each payload under its chunk_id and hands the frame over with the last
 * missing one. Three running totals mirror the partial frames, so every removal goes through
 * drop_partial, which takes the frame's share back out.
 */
#include "zvm_p2p/chunking.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "zvm_p2p/byte_order.hpp"

namespace zvm::p2p {
namespace {

// Each offset is the previous one plus that field's width: 8 + 2 = 10, 10 + 2 = 12, and 12 + 4
// ends the header at 16, which the assertion ties to CHUNK_HEADER_SIZE.
constexpr std::size_t CHUNK_ID_OFFSET = 8;
constexpr std::size_t TOTAL_CHUNKS_OFFSET = 10;
constexpr std::size_t PAYLOAD_LENGTH_OFFSET = 12;
static_assert(PAYLOAD_LENGTH_OFFSET + 4 == CHUNK_HEADER_SIZE);

constexpr std::size_t METADATA_FRAME_ID_OFFSET = 1;
constexpr std::size_t METADATA_TOTAL_CHUNKS_OFFSET = 9;
constexpr std::size_t METADATA_TOTAL_SIZE_OFFSET = 11;
static_assert(METADATA_TOTAL_SIZE_OFFSET + 4 == FRAME_METADATA_SIZE);

}  // namespace

P2PResult<FrameChunk> FrameChunk::deserialize(std::span<const std::uint8_t> record) {
    // This check comes first because the loads below read the whole header without checking
    // bounds.
    if (record.size() < MIN_CHUNK_RECORD_SIZE) return fail(P2PError::wire_format(TEXT_CHUNK_TOO_SMALL));
    const std::uint8_t* p = record.data();
    const auto total_chunks = bytes::load_le<std::uint16_t>(p + TOTAL_CHUNKS_OFFSET);
    const auto chunk_id = bytes::load_le<std::uint16_t>(p + CHUNK_ID_OFFSET);
    const auto length = bytes::load_le<std::uint32_t>(p + PAYLOAD_LENGTH_OFFSET);
    if (total_chunks == 0) return fail(P2PError::wire_format(TEXT_TOTAL_CHUNKS_ZERO));
    if (chunk_id >= total_chunks) return fail(P2PError::wire_format(TEXT_CHUNK_ID_OUT_OF_RANGE));
    if (length > MAX_CHUNK_SIZE) return fail(P2PError::wire_format(TEXT_CHUNK_PAYLOAD_TOO_LARGE));
    // The minimum size is above the header size, so the subtraction cannot wrap. An 18-byte record
    // has room for 2 payload bytes: a length of 2 passes, 3 is truncated, and 1 leaves a padding
    // byte that is ignored.
    if (record.size() - CHUNK_HEADER_SIZE < length) {
        return fail(P2PError::wire_format(TEXT_CHUNK_PAYLOAD_TRUNCATED));
    }
    const auto payload = record.subspan(CHUNK_HEADER_SIZE, length);
    return FrameChunk{
        .frame_id = bytes::load_le<std::uint64_t>(p),
        .chunk_id = chunk_id,
        .total_chunks = total_chunks,
        .payload = std::vector<std::uint8_t>(payload.begin(), payload.end()),
    };
}

// `payload` must not point into `out`, which is resized and overwritten before the payload is
// copied. The ids and the payload size are written as given, without the checks deserialize makes.
void write_chunk_record(std::uint64_t frame_id, std::uint16_t chunk_id, std::uint16_t total_chunks,
                        std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out) {
    const std::size_t end = CHUNK_HEADER_SIZE + payload.size();
    // A 1-byte payload ends at 17, so the record grows to 18 with one byte of padding; a 5-byte
    // payload ends at 21 and gets none.
    out.resize(std::max(end, MIN_CHUNK_RECORD_SIZE));
    std::uint8_t* p = out.data();
    bytes::store_le(p, frame_id);
    bytes::store_le(p + CHUNK_ID_OFFSET, chunk_id);
    bytes::store_le(p + TOTAL_CHUNKS_OFFSET, total_chunks);
    bytes::store_le(p + PAYLOAD_LENGTH_OFFSET, static_cast<std::uint32_t>(payload.size()));
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!payload.empty()) std::memcpy(p + CHUNK_HEADER_SIZE, payload.data(), payload.size());
    // resize kept whatever `out` held before, so the padding is cleared here.
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(end), out.end(), std::uint8_t{0});
}

std::vector<std::uint8_t> FrameChunk::serialize() const {
    std::vector<std::uint8_t> record;
    write_chunk_record(frame_id, chunk_id, total_chunks, payload, record);
    return record;
}

std::optional<FrameMetadata> FrameMetadata::from_control_payload(
    std::span<const std::uint8_t> payload) noexcept {
    // The size is tested first, so an empty payload is never indexed.
    if (payload.size() != FRAME_METADATA_SIZE || payload[0] != FRAME_METADATA_MARKER) return std::nullopt;
    const std::uint8_t* p = payload.data();
    const auto total_chunks = bytes::load_le<std::uint16_t>(p + METADATA_TOTAL_CHUNKS_OFFSET);
    if (total_chunks == 0) return std::nullopt;
    return FrameMetadata{
        .frame_id = bytes::load_le<std::uint64_t>(p + METADATA_FRAME_ID_OFFSET),
        .total_chunks = total_chunks,
        .total_size = bytes::load_le<std::uint32_t>(p + METADATA_TOTAL_SIZE_OFFSET),
    };
}

std::array<std::uint8_t, FRAME_METADATA_SIZE> FrameMetadata::to_control_payload() const noexcept {
    std::array<std::uint8_t, FRAME_METADATA_SIZE> record{};
    record[0] = FRAME_METADATA_MARKER;
    bytes::store_le(record.data() + METADATA_FRAME_ID_OFFSET, frame_id);
    bytes::store_le(record.data() + METADATA_TOTAL_CHUNKS_OFFSET, total_chunks);
    bytes::store_le(record.data() + METADATA_TOTAL_SIZE_OFFSET, total_size);
    return record;
}

void FrameReassembler::register_frame(const FrameMetadata& metadata) {
    announced_.insert_or_assign(metadata.frame_id, metadata);
    // Chunks collected so far sit in a slot table sized for the earlier announcement, so
    // collection starts again from nothing and those chunks have to arrive again.
    if (const auto partial = partial_.find(metadata.frame_id); partial != partial_.end())
        drop_partial(partial);
}

void FrameReassembler::drop_partial(
    std::unordered_map<std::uint64_t, PartialFrame>::iterator partial) noexcept {
    // The totals are reduced before the erase, which destroys the frame they are read from.
    payload_bytes_ -= partial->second.bytes;
    slots_ -= partial->second.slots.size();
    received_chunks_ -= partial->second.received;
    partial_.erase(partial);
}

void FrameReassembler::forget(std::uint64_t frame_id) noexcept {
    if (const auto partial = partial_.find(frame_id); partial != partial_.end()) drop_partial(partial);
    announced_.erase(frame_id);
}

// An empty result does not tell the caller whether the chunk was kept or dropped. A returned frame
// can itself be empty, when all its payloads were.
std::optional<std::vector<std::uint8_t>> FrameReassembler::add_chunk(FrameChunk chunk) {
    const std::uint64_t id = chunk.frame_id;
    // 1. A chunk that contradicts itself.
    if (chunk.total_chunks == 0 || chunk.chunk_id >= chunk.total_chunks) return std::nullopt;
    // 2. Chunks before their metadata are not kept.
    const auto announced = announced_.find(id);
    if (announced == announced_.end()) return std::nullopt;
    // 3. Make room for a new partial frame by evicting another one. The victim is partial and this
    //    frame is not, so the victim is never this frame and `announced` stays valid.
    auto partial = partial_.find(id);
    // The map has no useful order, so the victim is arbitrary, not the oldest. Its later chunks
    // are dropped until it is announced again.
    if (partial == partial_.end() && partial_.size() >= MAX_PARTIAL_FRAMES) forget(partial_.begin()->first);
    // 4. A chunk that disagrees with the announcement discards the whole frame.
    if (announced->second.total_chunks != chunk.total_chunks) {
        // The announcement goes too, so further chunks of this frame are ignored until new
        // metadata arrives.
        forget(id);
        return std::nullopt;
    }
    // 5. The first chunk of a frame.
    if (partial == partial_.end()) {
        PartialFrame fresh;
        // The whole slot table is allocated, and counted in slots_, on the first chunk, however
        // few follow. Step 4 has already matched this count to the announced one.
        fresh.slots.resize(chunk.total_chunks);
        fresh.filled.resize(chunk.total_chunks, false);
        partial = partial_.emplace(id, std::move(fresh)).first;
        slots_ += chunk.total_chunks;
    }
    PartialFrame& frame = partial->second;
    // 6. Duplicates are counted once; the first copy stays.
    if (frame.filled[chunk.chunk_id]) return std::nullopt;
    // 7. Keep the payload.
    frame.bytes += chunk.payload.size();
    // Both byte counts are taken before the payload is moved into its slot, since the move leaves
    // the source empty.
    payload_bytes_ += chunk.payload.size();
    ++received_chunks_;
    frame.slots[chunk.chunk_id] = std::move(chunk.payload);
    frame.filled[chunk.chunk_id] = true;
    ++frame.received;
    // Duplicates never reach this point, so the count equals the number of slots exactly when each
    // one is filled. It cannot overflow, as a frame has at most 65535 chunks.
    if (frame.received != frame.slots.size()) return std::nullopt;
    // 8. Complete.
    std::vector<std::uint8_t> assembled = assemble(frame);
    // Assembling empties slot 0 but leaves the frame's byte, slot and chunk counts alone, so this
    // still subtracts the right amounts.
    forget(id);
    return assembled;
}

std::vector<std::uint8_t> FrameReassembler::assemble(PartialFrame& frame) {
    // Chunk 0's buffer becomes the frame: one reservation of the exact size, then every other payload
    // is copied once.
    std::vector<std::uint8_t> out = std::move(frame.slots[0]);
    // For payloads of 3, 2 and 4 bytes, `bytes` is 9: slot 0 brings 3, and the loop appends 2 and
    // 4 without reallocating. A single-chunk frame skips the loop and copies nothing.
    out.reserve(frame.bytes);
    for (std::size_t i = 1; i < frame.slots.size(); ++i) {
        out.insert(out.end(), frame.slots[i].begin(), frame.slots[i].end());
    }
    return out;
}

}  // namespace zvm::p2p
