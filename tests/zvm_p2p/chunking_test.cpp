/*
 * Checks how a frame is cut into chunk records and put together again. The first half fixes the
 * byte layout: records with a 16-byte little-endian header and at least 18 bytes in total, and
 * 15-byte metadata announcements. The second half drives FrameReassembler, which needs
 * register_frame before the chunks of a frame; add_chunk then returns nothing until the last
 * missing chunk arrives, and the whole frame at that point. Frames leave its state by completing,
 * by a contradicting total, or by eviction when too many are partly collected.
 */
#include "zvm_p2p/chunking.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "support/bytes.hpp"

namespace zvm::p2p {
namespace {

using test::hex_bytes;
using Bytes = std::vector<std::uint8_t>;

// A chunk record with the given header fields followed by `available` payload bytes 0, 1, 2, ...
Bytes record(std::uint64_t frame, std::uint16_t chunk, std::uint16_t total, std::uint32_t length,
             std::size_t available) {
    // The length field is written as given and is independent of the bytes that follow, so a test
    // can build records that claim more or less than they hold.
    Bytes r(CHUNK_HEADER_SIZE + available);
    for (int i = 0; i < 8; ++i) r[i] = static_cast<std::uint8_t>(frame >> (8 * i));
    r[8] = static_cast<std::uint8_t>(chunk);
    r[9] = static_cast<std::uint8_t>(chunk >> 8);
    r[10] = static_cast<std::uint8_t>(total);
    r[11] = static_cast<std::uint8_t>(total >> 8);
    for (int i = 0; i < 4; ++i) r[12 + i] = static_cast<std::uint8_t>(length >> (8 * i));
    for (std::size_t i = 0; i < available; ++i) r[CHUNK_HEADER_SIZE + i] = static_cast<std::uint8_t>(i);
    return r;
}

TEST(FrameChunk, DeserializeChecksInOrder) {
    struct Row {
        std::string name;
        Bytes bytes;
        std::optional<std::string_view> error;
        std::size_t payload = 0;
    };
    // Rows with two faults pin the order of the checks: total of zero, then chunk id, then the
    // length limit, then whether the payload is all there. Length 2^32-1 with 2 bytes present, for
    // example, must report too large, not truncated.
    const std::vector<Row> rows = {
        {"18 bytes, length 0", record(1, 0, 1, 0, 2), std::nullopt, 0},
        {"18 bytes, length 1", record(1, 0, 1, 1, 2), std::nullopt, 1},
        {"18 bytes, length 2", record(1, 0, 1, 2, 2), std::nullopt, 2},
        {"18 bytes, length 3", record(1, 0, 1, 3, 2), TEXT_CHUNK_PAYLOAD_TRUNCATED},
        {"total 0", record(1, 0, 0, 0, 2), TEXT_TOTAL_CHUNKS_ZERO},
        {"total 0 before a too-large length", record(1, 5, 0, 5000, 2), TEXT_TOTAL_CHUNKS_ZERO},
        {"chunk 3 of 3", record(1, 3, 3, 0, 2), TEXT_CHUNK_ID_OUT_OF_RANGE},
        {"chunk 65535 of 65535", record(1, 65535, 65535, 0, 2), TEXT_CHUNK_ID_OUT_OF_RANGE},
        {"chunk 65534 of 65535", record(1, 65534, 65535, 0, 2), std::nullopt, 0},
        {"chunk id before length", record(1, 4, 3, 5000, 2), TEXT_CHUNK_ID_OUT_OF_RANGE},
        {"length 1338, all there", record(1, 0, 1, 1338, 1338), std::nullopt, 1338},
        {"length 1338, one short", record(1, 0, 1, 1338, 1337), TEXT_CHUNK_PAYLOAD_TRUNCATED},
        {"length 1339, all there", record(1, 0, 1, 1339, 1339), TEXT_CHUNK_PAYLOAD_TOO_LARGE},
        {"length 2^32-1", record(1, 0, 1, 0xFFFFFFFF, 2), TEXT_CHUNK_PAYLOAD_TOO_LARGE},
        {"trailing bytes ignored", record(1, 0, 1, 4, 100), std::nullopt, 4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto r = FrameChunk::deserialize(row.bytes);
        if (row.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), P2PError::wire_format(FixedText::from_static(*row.error)));
            EXPECT_EQ(r.error().to_string(), std::string(DISPLAY_WIRE_FORMAT) + std::string(*row.error));
        } else {
            ASSERT_TRUE(r) << r.error();
            ASSERT_EQ(r->payload.size(), row.payload);
            for (std::size_t i = 0; i < row.payload; ++i)
                EXPECT_EQ(r->payload[i], static_cast<std::uint8_t>(i));
        }
    }
}

TEST(FrameChunk, EveryRecordShorterThan18BytesIsTooSmall) {
    // Length 0 makes this record valid at its full 18 bytes, so nothing but its size can be wrong
    // once it is cut.
    const Bytes full = record(1, 0, 1, 0, 2);
    // At 16 and 17 bytes the header is complete and the empty payload fits, yet the record is
    // still refused.
    for (std::size_t size = 0; size < MIN_CHUNK_RECORD_SIZE; ++size) {
        const auto r = FrameChunk::deserialize(std::span(full).first(size));
        ASSERT_FALSE(r) << size;
        EXPECT_EQ(r.error(), P2PError::wire_format(TEXT_CHUNK_TOO_SMALL));
        EXPECT_EQ(r.error().to_string(),
                  std::string(DISPLAY_WIRE_FORMAT) + std::string(TEXT_CHUNK_TOO_SMALL));
    }
}

TEST(FrameChunk, FieldsAreLittleEndianAndSerializeRoundTrips) {
    // 8 + 2 + 2 + 4 header bytes and 3 of payload make 19, above the minimum of 18. No padding is
    // involved, so serializing must give back exactly these bytes.
    const Bytes bytes = hex_bytes("0807060504030201 0200 0300 03000000 aabbcc");
    const auto r = FrameChunk::deserialize(bytes);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->frame_id, 0x0102030405060708u);
    EXPECT_EQ(r->chunk_id, 2);
    EXPECT_EQ(r->total_chunks, 3);
    EXPECT_EQ(r->payload, hex_bytes("aabbcc"));
    EXPECT_EQ(r->serialize(), bytes);

    // Short payloads are padded to the minimum record size, and decode back to themselves.
    for (std::size_t n : {0u, 1u, 2u}) {
        const FrameChunk c{.frame_id = 9, .chunk_id = 0, .total_chunks = 1, .payload = Bytes(n, 0xEE)};
        const Bytes s = c.serialize();
        // The header takes 16 bytes, so payloads of 0, 1 and 2 bytes all give an 18-byte record.
        EXPECT_EQ(s.size(), std::max<std::size_t>(MIN_CHUNK_RECORD_SIZE, CHUNK_HEADER_SIZE + n));
        const auto back = FrameChunk::deserialize(s);
        ASSERT_TRUE(back);
        // The length field decides where the payload ends; without it the padding would be read as
        // data.
        EXPECT_EQ(back->payload, c.payload);
    }
}

TEST(FrameChunk, WritingIntoAUsedBufferGivesTheSerializedRecordWithoutReallocating) {
    // The buffer holds a longer earlier record of 0xFF bytes: none of it may survive, not even in the
    // padding of a record whose payload is shorter than 2 bytes.
    Bytes buffer(CHUNK_HEADER_SIZE + MAX_CHUNK_SIZE, 0xFF);
    // Kept to show that the records are written into the same allocation, whose initial size
    // already fits the largest one.
    const std::uint8_t* const storage = buffer.data();
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{700}, MAX_CHUNK_SIZE}) {
        SCOPED_TRACE(n);
        const FrameChunk c{
            .frame_id = 0x0102030405060708u, .chunk_id = 4, .total_chunks = 5, .payload = Bytes(n, 0xEE)};
        write_chunk_record(c.frame_id, c.chunk_id, c.total_chunks, c.payload, buffer);
        // Vectors compare by size as well, so a leftover tail from a longer record would fail
        // here.
        EXPECT_EQ(buffer, c.serialize());
        EXPECT_EQ(buffer.data(), storage);
        // Dirties the full capacity again, so the next record also has old bytes to overwrite and
        // still has no need to grow.
        buffer.assign(buffer.capacity(), 0xFF);
    }
}

TEST(FrameMetadata, OnlyExactFifteenByteRecordsWithMarkerAndChunks) {
    // One marker byte, then the frame id, the total 3 and the size 0x1000, low byte first: 1 + 8 +
    // 2 + 4 = 15 bytes.
    const Bytes good = hex_bytes("fa 0807060504030201 0300 00100000");
    const auto m = FrameMetadata::from_control_payload(good);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->frame_id, 0x0102030405060708u);
    EXPECT_EQ(m->total_chunks, 3);
    EXPECT_EQ(m->total_size, 0x1000u);
    const auto encoded = m->to_control_payload();
    EXPECT_EQ(Bytes(encoded.begin(), encoded.end()), good);

    const Bytes rejected[] = {
        hex_bytes("fa 0807060504030201 0000 00100000"),    // total_chunks 0
        hex_bytes("fb 0807060504030201 0300 00100000"),    // marker
        hex_bytes("fa 0807060504030201 0300 0010000000"),  // 16 bytes
        hex_bytes("fa 0807060504030201 0300 001000"),      // 14 bytes
        {},
    };
    for (const Bytes& b : rejected) EXPECT_FALSE(FrameMetadata::from_control_payload(b));
}

// --- Reassembly ----------------------------------------------------------------------------------

FrameMetadata announce(std::uint64_t frame, std::uint16_t total, std::uint32_t size = 0) {
    return FrameMetadata{.frame_id = frame, .total_chunks = total, .total_size = size};
}

FrameChunk chunk(std::uint64_t frame, std::uint16_t id, std::uint16_t total, Bytes payload) {
    return FrameChunk{
        .frame_id = frame, .chunk_id = id, .total_chunks = total, .payload = std::move(payload)};
}

TEST(FrameReassembler, OutOfOrderChunksCompleteInChunkOrder) {
    FrameReassembler r;
    r.register_frame(announce(7, 3));
    EXPECT_FALSE(r.add_chunk(chunk(7, 2, 3, {0x22, 0x22})));
    EXPECT_FALSE(r.add_chunk(chunk(7, 0, 3, {0x00})));
    // Chunk 1 was the last one missing, so this call returns the frame, joined by chunk id and not
    // by arrival: 0, 1, 2, although they came as 2, 0, 1.
    const auto frame = r.add_chunk(chunk(7, 1, 3, {0x11, 0x11, 0x11}));
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, hex_bytes("00 111111 2222"));
    // Completed frames are forgotten: a further chunk is dropped.
    EXPECT_EQ(r.partial_frames(), 0u);
    EXPECT_EQ(r.announced_frames(), 0u);
    EXPECT_FALSE(r.add_chunk(chunk(7, 0, 3, {0x00})));
}

TEST(FrameReassembler, SingleChunkAndEmptyPayloads) {
    FrameReassembler r;
    r.register_frame(announce(1, 1, 999));  // the announced size is not compared
    EXPECT_EQ(r.add_chunk(chunk(1, 0, 1, {1, 2, 3})), Bytes({1, 2, 3}));
    r.register_frame(announce(2, 3));
    EXPECT_FALSE(r.add_chunk(chunk(2, 1, 3, {})));
    EXPECT_FALSE(r.add_chunk(chunk(2, 0, 3, {})));
    // A completed frame with no bytes is an optional that holds an empty vector, which differs
    // from the empty optional that means "not complete yet".
    EXPECT_EQ(r.add_chunk(chunk(2, 2, 3, {})), Bytes{});
}

TEST(FrameReassembler, DropRules) {
    // 1. Chunks that contradict themselves.
    {
        FrameReassembler r;
        r.register_frame(announce(1, 2));
        EXPECT_FALSE(r.add_chunk(chunk(1, 0, 0, {1})));
        // Ids count from zero, so a total of 2 allows only 0 and 1.
        EXPECT_FALSE(r.add_chunk(chunk(1, 2, 2, {1})));
        EXPECT_EQ(r.partial_frames(), 0u);
        EXPECT_EQ(r.announced_frames(), 1u);  // the frame is not discarded
        EXPECT_FALSE(r.add_chunk(chunk(1, 0, 2, {1})));
        EXPECT_EQ(r.add_chunk(chunk(1, 1, 2, {2})), Bytes({1, 2}));
    }
    // 2. Nothing announced; another frame announced; chunks before their metadata are not kept.
    {
        FrameReassembler r;
        EXPECT_FALSE(r.add_chunk(chunk(5, 0, 1, {1})));
        r.register_frame(announce(6, 1));
        EXPECT_FALSE(r.add_chunk(chunk(5, 0, 1, {1})));
        EXPECT_FALSE(r.add_chunk(chunk(8, 0, 2, {0xA})));  // early
        r.register_frame(announce(8, 2));
        EXPECT_FALSE(r.add_chunk(chunk(8, 1, 2, {0xB})));  // chunk 0 was not remembered
        // Completes only now that chunk 0 has come a second time, after the announcement.
        EXPECT_EQ(r.add_chunk(chunk(8, 0, 2, {0xA})), Bytes({0xA, 0xB}));
    }
    // 4. A total that disagrees with the announcement discards the frame and what it had collected.
    {
        FrameReassembler r;
        r.register_frame(announce(3, 3));
        EXPECT_FALSE(r.add_chunk(chunk(3, 0, 3, {0})));
        // The chunk claims 4 where 3 were announced. Its id is valid under either total, so the
        // disagreement alone causes the discard.
        EXPECT_FALSE(r.add_chunk(chunk(3, 1, 4, {1})));
        EXPECT_EQ(r.partial_frames(), 0u);
        EXPECT_FALSE(r.is_announced(3));
        // The announcement is gone, so these correct chunks are dropped like those of an unknown
        // frame.
        EXPECT_FALSE(r.add_chunk(chunk(3, 1, 3, {1})));
        EXPECT_FALSE(r.add_chunk(chunk(3, 2, 3, {2})));
        r.register_frame(announce(3, 3));  // announced again, chunk 0 must be sent again
        EXPECT_FALSE(r.add_chunk(chunk(3, 1, 3, {1})));
        EXPECT_FALSE(r.add_chunk(chunk(3, 2, 3, {2})));
        // Had chunk 0 survived the discard, the frame would have completed one call earlier, at
        // chunk 2.
        EXPECT_EQ(r.add_chunk(chunk(3, 0, 3, {0})), Bytes({0, 1, 2}));
    }
    // 4, before any chunk: a mismatching first chunk discards the announcement too.
    {
        FrameReassembler r;
        r.register_frame(announce(4, 2));
        EXPECT_FALSE(r.add_chunk(chunk(4, 0, 1, {0})));
        EXPECT_FALSE(r.is_announced(4));
    }
    // 6. Duplicates are counted once and the first copy is kept.
    {
        FrameReassembler r;
        r.register_frame(announce(9, 3));
        EXPECT_FALSE(r.add_chunk(chunk(9, 0, 3, {0xA0})));
        // Other bytes and another length, so keeping this copy instead of the first would show in
        // the result.
        EXPECT_FALSE(r.add_chunk(chunk(9, 0, 3, {0xFF, 0xFF})));
        // If the duplicate had been counted, this would be the third of three and the frame would
        // come out without chunk 2.
        EXPECT_FALSE(r.add_chunk(chunk(9, 1, 3, {0xA1})));
        EXPECT_FALSE(r.add_chunk(chunk(9, 1, 3, {0xA1})));
        EXPECT_EQ(r.add_chunk(chunk(9, 2, 3, {0xA2})), Bytes({0xA0, 0xA1, 0xA2}));
    }
}

TEST(FrameReassembler, ReRegistrationRestartsCollection) {
    FrameReassembler r;
    r.register_frame(announce(1, 2));
    EXPECT_FALSE(r.add_chunk(chunk(1, 0, 2, {0xA})));
    r.register_frame(announce(1, 2));
    // Registering drops the collected chunk at once, not when the next chunk arrives.
    EXPECT_EQ(r.partial_frames(), 0u);
    EXPECT_FALSE(r.add_chunk(chunk(1, 1, 2, {0xB})));
    // 0xC and not 0xA: the chunk from before the second announcement left no trace.
    EXPECT_EQ(r.add_chunk(chunk(1, 0, 2, {0xC})), Bytes({0xC, 0xB}));

    // Re-registration with another total replaces the old announcement.
    r.register_frame(announce(2, 2));
    r.register_frame(announce(2, 1));
    // One chunk is enough under the new total of 1; under the old total of 2 this chunk would have
    // been a mismatch.
    EXPECT_EQ(r.add_chunk(chunk(2, 0, 1, {0xD})), Bytes({0xD}));
}

TEST(FrameReassembler, SeventeenthPartialFrameEvictsAnotherOne) {
    FrameReassembler r;
    constexpr std::uint64_t frames = MAX_PARTIAL_FRAMES + 1;
    // The limit applies to partly collected frames, not to announcements, so all 17 can be
    // announced before any chunk arrives.
    for (std::uint64_t f = 0; f < frames; ++f) r.register_frame(announce(f, 2));
    for (std::uint64_t f = 0; f < frames; ++f) {
        // The payload is the frame's own number, which lets the second pass see that no frame got
        // another's bytes.
        EXPECT_FALSE(r.add_chunk(chunk(f, 0, 2, {static_cast<std::uint8_t>(f)})));
        // Grows to 16 and stays there: the 17th frame takes the place of an earlier one.
        EXPECT_EQ(r.partial_frames(), std::min<std::size_t>(f + 1, MAX_PARTIAL_FRAMES));
    }
    EXPECT_EQ(r.announced_frames(), frames - 1);  // the evicted frame lost its metadata too
    ASSERT_TRUE(r.is_announced(frames - 1));      // never the frame of the incoming chunk

    // Exactly one of the first sixteen cannot complete any more; every other frame completes.
    std::size_t completed = 0;
    for (std::uint64_t f = 0; f < frames; ++f) {
        // The evicted frame lost its announcement, so its second chunk is dropped. The test counts
        // completions instead of naming the victim, since which frame is evicted is not part of
        // the rule.
        const auto out = r.add_chunk(chunk(f, 1, 2, {0xEE}));
        if (out) {
            ++completed;
            EXPECT_EQ(*out, Bytes({static_cast<std::uint8_t>(f), 0xEE}));
        }
    }
    EXPECT_EQ(completed, frames - 1);
    EXPECT_EQ(r.partial_frames(), 0u);
    EXPECT_EQ(r.announced_frames(), 0u);
}

TEST(FrameReassembler, ChunksOfPartialFramesNeverEvictAndMismatchesEvictFirst) {
    FrameReassembler r;
    for (std::uint64_t f = 0; f < MAX_PARTIAL_FRAMES; ++f) {
        // With a total of 3, two chunks still leave the frame partial, so the table stays full
        // through the second loop.
        r.register_frame(announce(f, 3));
        EXPECT_FALSE(r.add_chunk(chunk(f, 0, 3, {0})));
    }
    // More chunks for frames already partial: no eviction.
    for (std::uint64_t f = 0; f < MAX_PARTIAL_FRAMES; ++f) EXPECT_FALSE(r.add_chunk(chunk(f, 1, 3, {1})));
    EXPECT_EQ(r.partial_frames(), MAX_PARTIAL_FRAMES);
    EXPECT_EQ(r.announced_frames(), MAX_PARTIAL_FRAMES);

    // A new frame's first chunk makes room before its total is compared, so even a mismatching one
    // costs another frame its place.
    r.register_frame(announce(100, 3));
    // The id fits either total, but 4 contradicts the announced 3.
    EXPECT_FALSE(r.add_chunk(chunk(100, 0, 4, {0})));
    // One of 16 was evicted to make room and the new frame was then discarded itself, which leaves
    // 15. Announcements go from 17 to 15 in the same two steps.
    EXPECT_EQ(r.partial_frames(), MAX_PARTIAL_FRAMES - 1);
    EXPECT_EQ(r.announced_frames(), MAX_PARTIAL_FRAMES - 1);
    EXPECT_FALSE(r.is_announced(100));
}

TEST(FrameReassembler, LargestFrameInReverseOrder) {
    // 65535 chunks arriving last-first: the frame comes out whole and in order.
    constexpr std::uint16_t total = 65535;
    FrameReassembler r;
    r.register_frame(announce(42, total));
    std::optional<Bytes> frame;
    // The condition tests before it decrements, so the body sees 65534 down to 0 and the unsigned
    // counter is never used after wrapping.
    for (std::uint32_t i = total; i-- > 0;) {
        const auto id = static_cast<std::uint16_t>(i);
        // The payload is the chunk's own id, low byte first, so the joined frame can be checked
        // against position alone.
        frame = r.add_chunk(
            chunk(42, id, total, {static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8)}));
        if (i != 0) {
            ASSERT_FALSE(frame) << i;
        }
    }
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->size(), 2u * total);
    for (std::size_t i = 0; i < total; ++i) {
        // Reads back the id from bytes 2i and 2i + 1; for i = 258 they are 2 and 1, and 2 | (1 <<
        // 8) = 258. ASSERT stops at the first wrong chunk instead of reporting thousands.
        ASSERT_EQ((*frame)[2 * i] | ((*frame)[2 * i + 1] << 8), static_cast<int>(i));
    }
}

}  // namespace
}  // namespace zvm::p2p
