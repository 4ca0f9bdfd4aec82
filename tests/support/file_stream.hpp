// Fixtures for the file stream tests: bodies, announcements, and the messages a peer sends for a
// segment, as the receivers get them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/sha256.hpp"
#include "zvm_install/delivery/bootstrap_stream.hpp"

namespace zvm::test {

using StreamBytes = std::vector<std::uint8_t>;

// `size` bytes that differ with `seed`.
inline StreamBytes pattern(std::size_t size, unsigned seed) {
    StreamBytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + seed) % 251);
    return b;
}

inline StreamBytes body_of(const std::vector<std::pair<std::string, StreamBytes>>& files) {
    StreamBytes body;
    for (const auto& [name, content] : files) install::append_file_record(body, name, content);
    return body;
}

// The announcement of `body` in `segments` segments, for the geonames index.
inline install::FileStreamAnnounce announce_for(std::span<const std::uint8_t> body, std::uint32_t segments) {
    install::FileStreamAnnounce a;
    a.schema = std::string(install::kFileStreamSchema);
    a.feature_id = "01a0b0d4-97d6-7083-bd74-ab53fb6f92a0";
    a.blob_id = "01a0b0d4-97dc-74a1-8e12-6c5f90b4d2e8";
    a.blob_class = "bytes";
    a.sha256 = install::sha256_hex(body);
    a.total_bytes = body.size();
    a.segment_count = segments;
    return a;
}

inline StreamBytes announce_payload(const install::FileStreamAnnounce& a) {
    auto payload = a.to_control_payload();
    EXPECT_TRUE(payload) << payload.error();
    return payload ? *payload : StreamBytes{};
}

// One message as a receiver gets it.
struct StreamMessage {
    std::uint8_t channel;
    StreamBytes payload;
};

// The metadata record and the chunk records of one segment frame, as a peer sends them.
inline std::vector<StreamMessage> segment_messages(std::uint64_t frame_id,
                                                   std::span<const std::uint8_t> segment) {
    const install::SegmentChunker chunker(frame_id, segment);
    const auto metadata = chunker.metadata();
    std::vector<StreamMessage> out{
        {install::kStreamControlChannel, StreamBytes(metadata.begin(), metadata.end())}};
    for (std::uint16_t i = 0; i < chunker.total_chunks(); ++i) {
        StreamBytes record;
        chunker.chunk_record(i, record);
        out.push_back({install::kStreamChunkChannel, std::move(record)});
    }
    return out;
}

// The announcement and every segment of `body`, cut into `segments` nearly equal parts, frame ids
// from `first_frame` on.
inline std::vector<StreamMessage> stream_messages(std::span<const std::uint8_t> body, std::uint32_t segments,
                                                  std::uint64_t first_frame = 1) {
    std::vector<StreamMessage> out{
        {install::kStreamControlChannel, announce_payload(announce_for(body, segments))}};
    const std::size_t part = segments == 0 ? body.size() : (body.size() + segments - 1) / segments;
    for (std::uint32_t i = 0; i < segments; ++i) {
        const std::size_t start = std::min(body.size(), i * part);
        const auto segment = body.subspan(start, std::min(part, body.size() - start));
        for (StreamMessage& m : segment_messages(first_frame + i, segment)) out.push_back(std::move(m));
    }
    return out;
}

}  // namespace zvm::test
