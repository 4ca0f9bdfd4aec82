/*
 * Exercises the path a set of files takes as one stream: it is announced, cut into segments and
 * chunks, collected again, unpacked to disk and checked against its digests. Channel 0 carries the
 * announcement and the frame metadata, channel 1 the chunks. A push gives an error, an empty
 * optional while more is needed, or the completed stream, so most checks below have to tell these
 * three apart. The usual order is announcement, then a frame's metadata, then its chunks, and
 * several tests break that order on purpose. The unpacking tests feed hand-built bodies straight
 * to the functions that write files, without a receiver.
 */
#include "zvm_install/delivery/bootstrap_stream.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <string>
#include <tuple>
#include <vector>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "support/bytes.hpp"
#include "support/file_stream.hpp"
#include "support/temp_dir.hpp"
#include "zvm_install/foundation/crypto.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using p2p::FixedText;
using p2p::P2PError;

// Gives the expected error as a whole value, so that one equality covers both the kind of error
// and its text.
P2PError wire_error(std::string_view text) {
    return P2PError::wire_format(FixedText::from_static(text));
}

Bytes bytes_of(std::string_view text) {
    const auto view = byte_view(text);
    return Bytes(view.begin(), view.end());
}

using test::announce_for;
using test::announce_payload;
using test::body_of;
using test::pattern;
using test::segment_messages;
using Message = test::StreamMessage;

// Pushes every message but the last, expecting nothing back, and returns the last one's result.
p2p::P2PResult<std::optional<CompletedStream>> push_all(FileStreamReceiver& receiver,
                                                        const std::vector<Message>& messages) {
    // The bound is written i + 1 < size because size() - 1 would wrap for an empty list. The list
    // must still hold at least one message, since back() is called on it below.
    for (std::size_t i = 0; i + 1 < messages.size(); ++i) {
        const auto r = receiver.push(messages[i].channel, messages[i].payload);
        // The result has two layers: r is true when the push did not fail, and *r is true when a
        // stream completed. EXPECT is used because ASSERT returns without a value and so cannot
        // stand in a function that returns one.
        EXPECT_TRUE(r && !*r) << "message " << i;
    }
    return receiver.push(messages.back().channel, messages.back().payload);
}

// --- Announcement ---------------------------------------------------------------------------------

TEST(FileStreamAnnounce, RoundTripsAndIgnoresUnknownMembersAndOrder) {
    FileStreamAnnounce a = announce_for(bytes_of("abc"), 2);
    // The second entry has a name outside ASCII and a size of 0, so the round trip covers UTF-8 in
    // the JSON and an empty file.
    a.files = {{"a.txt", 3, sha256_hex("abc")}, {"é", 0, sha256_hex("")}};
    const Bytes payload = announce_payload(a);
    ASSERT_FALSE(payload.empty());
    EXPECT_EQ(payload[0], kFileStreamAnnounceMarker);
    EXPECT_EQ(FileStreamAnnounce::from_control_payload(payload), a);

    // The members come in another order, with unknown ones at both levels, a space after the
    // marker and a newline at the end. The total is 2^64-1, which a parser going through double
    // would round, so it must be read as a 64-bit integer.
    const std::string reordered =
        "\xfb {\"files\": [{\"sha256\": \"d\", \"size\": 1, \"name\": \"n\", \"x\": 1}], \"segment_count\": "
        "4,"
        " \"total_bytes\": 18446744073709551615, \"sha256\": \"s\", \"blob_class\": \"feature\","
        " \"blob_id\": \"b\", \"feature_id\": \"f\", \"schema\": \"other\", \"extra\": [1]}\n";
    const auto read = FileStreamAnnounce::from_control_payload(byte_view(reordered));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->schema, "other");  // checked by the receiver, not here
    EXPECT_EQ(read->total_bytes, UINT64_MAX);
    EXPECT_EQ(read->segment_count, 4u);
    EXPECT_EQ(read->files, (std::vector<FileStreamEntry>{{"n", 1, "d"}}));
}

TEST(FileStreamAnnounce, AnythingElseIsNotAnAnnouncement) {
    // The valid base for the rows below. It is checked once with the marker in front, so that a
    // row made from it by one change is refused because of that change.
    const std::string good =
        R"({"schema":"s","feature_id":"f","blob_id":"b","blob_class":"c","sha256":"h","total_bytes":1,)"
        R"("segment_count":1,"files":[{"name":"n","size":1,"sha256":"h"}]})";
    ASSERT_TRUE(FileStreamAnnounce::from_control_payload(byte_view("\xfb" + good)));

    std::vector<std::pair<std::string, std::string>> rows = {
        {"empty", ""},
        {"marker only", "\xfb"},
        {"other marker", "\xfa" + good},
        {"no marker", good},
        {"not json", "\xfb{"},
        {"trailing garbage", "\xfb" + good + "x"},
        {"array", "\xfb[]"},
        {"negative total", "\xfb" + std::string(R"({"total_bytes":-1})")},
    };
    // Drops one member at a time from the valid object, which shows that each of the eight is
    // required and that none falls back to a default.
    for (const char* member : {"schema", "feature_id", "blob_id", "blob_class", "sha256", "total_bytes",
                               "segment_count", "files"}) {
        Json j = *parse_json(good);
        j.erase(member);
        rows.push_back({std::string("missing ") + member, "\xfb" + j.dump()});
    }
    // Every value here is valid JSON, so the refusal comes from the type or range and not from
    // parsing. 4294967296 is 2^32, one more than a 32-bit segment count can hold. The last two
    // rows damage an entry inside "files", which must fail the whole announcement and not just
    // that entry.
    const std::vector<std::pair<std::string, std::string>> retyped = {
        {"schema", "1"},
        {"total_bytes", "1.5"},
        {"total_bytes", "\"1\""},
        {"segment_count", "-1"},
        {"segment_count", "4294967296"},
        {"files", "{}"},
        {"files", "[1]"},
        {"files", R"([{"name":"n","size":1}])"},
        {"files", R"([{"name":"n","size":-1,"sha256":"h"}])"},
    };
    for (const auto& [member, value] : retyped) {
        Json j = *parse_json(good);
        j[member] = *parse_json(value);
        rows.push_back({member + " = " + value, "\xfb" + j.dump()});
    }
    for (const auto& [name, payload] : rows) {
        EXPECT_FALSE(FileStreamAnnounce::from_control_payload(byte_view(payload))) << name;
    }
}

// --- Sending side ---------------------------------------------------------------------------------

TEST(SegmentChunker, ChunksDecodeAndJoinToTheSegment) {
    // The sizes sit on the edges of the chunk count: 0, 1 and exactly one full chunk each give 1
    // chunk, one byte more gives 2, and five full chunks plus 17 bytes give 6.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, p2p::MAX_CHUNK_SIZE, p2p::MAX_CHUNK_SIZE + 1,
                             5 * p2p::MAX_CHUNK_SIZE + 17}) {
        const Bytes segment = pattern(size, 3);
        // The eight bytes of the frame id all differ, so a swapped byte order or a cut to 32 bits
        // would show when the metadata is decoded.
        const SegmentChunker chunker(0x0102030405060708, segment);
        const auto metadata = p2p::FrameMetadata::from_control_payload(chunker.metadata());
        ASSERT_TRUE(metadata) << size;
        EXPECT_EQ(metadata->frame_id, 0x0102030405060708u);
        EXPECT_EQ(metadata->total_chunks, chunker.total_chunks());
        EXPECT_EQ(metadata->total_size, size);
        // Rounds the division up. Size 0 is a case of its own: the formula would give 0 chunks,
        // but one empty chunk is still sent, as otherwise nothing would arrive to complete the
        // frame.
        EXPECT_EQ(chunker.total_chunks(),
                  size == 0 ? 1 : (size + p2p::MAX_CHUNK_SIZE - 1) / p2p::MAX_CHUNK_SIZE);
        Bytes joined, record;
        for (std::uint16_t i = 0; i < chunker.total_chunks(); ++i) {
            // The same buffer is handed in for every chunk, so chunk_record has to replace what
            // the previous round left there. If it appended, the decoded id and payload below
            // would be wrong from the second chunk on.
            chunker.chunk_record(i, record);
            const auto chunk = p2p::FrameChunk::deserialize(record);
            ASSERT_TRUE(chunk) << chunk.error();
            EXPECT_EQ(chunk->chunk_id, i);
            EXPECT_EQ(chunk->total_chunks, chunker.total_chunks());
            joined.insert(joined.end(), chunk->payload.begin(), chunk->payload.end());
        }
        EXPECT_EQ(joined, segment) << size;
    }
}

// --- Receiver -------------------------------------------------------------------------------------

TEST(FileStreamReceiver, OneSegmentStreamCompletesAndLeavesTheReceiverIdle) {
    // The second file is empty, so the body ends with a record that has a header and no content.
    const Bytes body = body_of({{"a", pattern(4000, 1)}, {"b", {}}});
    std::vector<Message> messages = {{0, announce_payload(announce_for(body, 1))}};
    // The range-based for keeps the returned vector alive until the loop ends, so moving out of
    // its elements is fine.
    for (Message& m : segment_messages(77, body)) messages.push_back(std::move(m));
    FileStreamReceiver receiver;
    auto done = push_all(receiver, messages);
    ASSERT_TRUE(done) << done.error();
    ASSERT_TRUE(*done);
    EXPECT_EQ((*done)->body, body);
    EXPECT_EQ((*done)->announce, announce_for(body, 1));
    // A completed stream is handed over whole: the receiver must keep neither its announcement nor
    // its segments, or the next stream would start with leftovers.
    EXPECT_FALSE(receiver.collecting());
    EXPECT_EQ(receiver.collected_segments(), 0u);
}

// Frame ids do not give the order of the body. A sender therefore has to let its segments complete
// in the order in which they should be joined.
TEST(FileStreamReceiver, SegmentsJoinInCompletionOrderNotFrameOrder) {
    const Bytes first = pattern(3000, 1), second = pattern(2000, 2);
    Bytes body = first;
    body.insert(body.end(), second.begin(), second.end());
    FileStreamReceiver receiver;
    ASSERT_TRUE(receiver.push(0, announce_payload(announce_for(body, 2))));
    // Frame 9 carries the first part and completes first; frame 3 the second.
    auto a = segment_messages(9, first), b = segment_messages(3, second);
    ASSERT_TRUE(receiver.push(0, a[0].payload) && receiver.push(0, b[0].payload));
    // Interleave the chunks, but let frame 9 finish before frame 3.
    ASSERT_TRUE(receiver.push(1, b[1].payload));
    for (std::size_t i = 1; i < a.size(); ++i) {
        const auto r = receiver.push(1, a[i].payload);
        ASSERT_TRUE(r && !*r);
    }
    // This is the last of frame 3's two chunks, so it completes the second of the two announced
    // segments and with it the stream.
    auto done = receiver.push(1, b[2].payload);
    ASSERT_TRUE(done && *done);
    EXPECT_EQ((*done)->body, body);
}

// An empty body still needs a segment: the single chunk without payload is what completes the
// frame, brings the count to the announced 1 and triggers the digest check.
TEST(FileStreamReceiver, EmptyBodyIsOneEmptySegment) {
    std::vector<Message> messages = {{0, announce_payload(announce_for({}, 1))}};
    for (Message& m : segment_messages(1, {})) messages.push_back(std::move(m));
    FileStreamReceiver receiver;
    auto done = push_all(receiver, messages);
    ASSERT_TRUE(done && *done);
    EXPECT_TRUE((*done)->body.empty());
    EXPECT_EQ((*done)->announce.sha256, sha256_hex(""));
}

// "segment_count" 0 never completes; the body still may not outgrow "total_bytes", or a peer could
// make the receiver hold any amount.
TEST(FileStreamReceiver, SegmentCountZeroNeverCompletesAndStopsAtTotalBytes) {
    const Bytes body = pattern(100, 1);
    FileStreamAnnounce announce = announce_for(body, 0);
    // Room for exactly three copies of the 100-byte body. Reaching 300 bytes must neither fail nor
    // complete the stream, while byte 301 must fail it.
    announce.total_bytes = 3 * body.size();
    FileStreamReceiver receiver;
    ASSERT_TRUE(receiver.push(0, announce_payload(announce)));
    for (std::uint64_t frame = 1; frame <= 3; ++frame) {
        for (const Message& m : segment_messages(frame, body)) {
            const auto r = receiver.push(m.channel, m.payload);
            ASSERT_TRUE(r && !*r);
        }
    }
    EXPECT_EQ(receiver.collected_segments(), 3u);
    EXPECT_TRUE(receiver.collecting());
    // One byte more than announced can never match: the stream ends at once.
    const auto more = segment_messages(4, Bytes(1, 0));
    // The metadata of the extra frame passes, since no data has come with it yet. The limit acts
    // on the chunk that follows.
    ASSERT_TRUE(receiver.push(more[0].channel, more[0].payload));
    const auto r = receiver.push(more[1].channel, more[1].payload);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), wire_error(kFileStreamSizeMismatch));
    EXPECT_FALSE(receiver.collecting());
    EXPECT_EQ(receiver.collected_segments(), 0u);
}

// Partial frames count too: a single segment announced as tens of megabytes stops as soon as what
// has arrived passes "total_bytes", whatever its frame metadata claims.
TEST(FileStreamReceiver, PartialFramesMayNotOutgrowTotalBytes) {
    const Bytes body = pattern(3 * p2p::MAX_CHUNK_SIZE, 4);
    FileStreamAnnounce announce = announce_for(body, 2);
    // One full chunk in each of two frames takes up 2 * MAX_CHUNK_SIZE and leaves 10 bytes, so the
    // third full chunk passes the limit although neither frame is near completion.
    announce.total_bytes = 2 * p2p::MAX_CHUNK_SIZE + 10;
    FileStreamReceiver receiver;
    ASSERT_TRUE(receiver.push(0, announce_payload(announce)));
    // Two frames announced as huge; one full chunk into each, then a second into the first.
    const Bytes huge_metadata_a = [] {
        const auto record =
            p2p::FrameMetadata{.frame_id = 1, .total_chunks = 0xFFFF, .total_size = 0xFFFFFFFF}
                .to_control_payload();
        return Bytes(record.begin(), record.end());
    }();
    const Bytes huge_metadata_b = [] {
        const auto record =
            p2p::FrameMetadata{.frame_id = 2, .total_chunks = 0xFFFF, .total_size = 0xFFFFFFFF}
                .to_control_payload();
        return Bytes(record.begin(), record.end());
    }();
    // The announcement expects two segments, so the metadata of both frames is kept and chunks for
    // either are collected.
    ASSERT_TRUE(receiver.push(0, huge_metadata_a) && receiver.push(0, huge_metadata_b));
    const auto chunk = [&](std::uint64_t frame, std::uint16_t id) {
        Bytes record;
        // The total of 0xFFFF chunks repeats what the metadata says, so the chunks fit their
        // frames. The payload is the slice of the body at id * MAX_CHUNK_SIZE, which limits id to
        // 0 through 2 here.
        p2p::write_chunk_record(frame, id, 0xFFFF,
                                std::span(body).subspan(id * p2p::MAX_CHUNK_SIZE, p2p::MAX_CHUNK_SIZE),
                                record);
        return record;
    };
    ASSERT_TRUE(receiver.push(1, chunk(1, 0)));
    ASSERT_TRUE(receiver.push(1, chunk(2, 0)));
    // Taken just before the failing push, while both frames hold data, so the comparison below
    // shows that the failure itself gave memory back.
    const std::size_t held = receiver.held_bytes();
    const auto r = receiver.push(1, chunk(1, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), wire_error(kFileStreamSizeMismatch));
    EXPECT_FALSE(receiver.collecting());
    // Everything it held is gone, partial frames and slot tables included.
    EXPECT_LT(receiver.held_bytes(), held);
    // An absolute bound as well: a table for 0xFFFF chunks would be larger than this even at one
    // byte per slot, so keeping one would be noticed.
    EXPECT_LT(receiver.held_bytes(), std::size_t{4096});
}

// Frame metadata is kept only for frames the announcement still expects, and for a few while Idle:
// a flood of metadata records holds next to nothing.
TEST(FileStreamReceiver, FrameMetadataIsBounded) {
    FileStreamReceiver receiver;
    const auto metadata = [](std::uint64_t frame) {
        const auto record =
            p2p::FrameMetadata{.frame_id = frame, .total_chunks = 1, .total_size = 1}.to_control_payload();
        return Bytes(record.begin(), record.end());
    };
    // The bound is measured against an empty receiver, because held_bytes() may not be zero at the
    // start.
    const std::size_t empty = receiver.held_bytes();
    // All of these succeed, so surplus metadata is dropped without an error. The limit of 16 KiB
    // for 100,000 records is less than one byte per record, which rules out keeping something for
    // each of them.
    for (std::uint64_t frame = 1; frame <= 100'000; ++frame) ASSERT_TRUE(receiver.push(0, metadata(frame)));
    EXPECT_LT(receiver.held_bytes() - empty, std::size_t{16 * 1024});

    // Two segments announced: a third frame announced before them is not kept, so its chunks
    // complete nothing and the two segments make the body.
    const Bytes first = pattern(2000, 1), second = pattern(1500, 2), stray = pattern(700, 3);
    Bytes body = first;
    body.insert(body.end(), second.begin(), second.end());
    ASSERT_TRUE(receiver.push(0, announce_payload(announce_for(body, 2))));
    const auto a = segment_messages(10, first), b = segment_messages(11, second),
               c = segment_messages(12, stray);
    // Frames 10 and 11 take the two expected places, so the metadata of frame 12 finds none left.
    ASSERT_TRUE(receiver.push(0, a[0].payload) && receiver.push(0, b[0].payload) &&
                receiver.push(0, c[0].payload));
    // The stray chunks go first on purpose. Had frame 12 been kept, it would count as the first
    // segment, and frame 10 would then end the stream at 700 + 2000 bytes instead of the announced
    // 3500.
    for (std::size_t i = 1; i < c.size(); ++i) {
        const auto r = receiver.push(1, c[i].payload);
        ASSERT_TRUE(r && !*r);
    }
    for (std::size_t i = 1; i < a.size(); ++i) ASSERT_TRUE(receiver.push(1, a[i].payload));
    for (std::size_t i = 1; i + 1 < b.size(); ++i) ASSERT_TRUE(receiver.push(1, b[i].payload));
    const auto done = receiver.push(1, b.back().payload);
    ASSERT_TRUE(done && *done) << (done ? "" : done.error().to_string());
    EXPECT_EQ((*done)->body, body);
}

TEST(FileStreamReceiver, ABudgetCapsWhatReceiversHoldTogether) {
    // Declared before the receivers, so it is destroyed after them. They are given a pointer to it
    // and charge what they hold to it.
    ReassemblyBudget budget(64 * 1024);
    FileStreamReceiver greedy(&budget), modest(&budget);
    // The sum must already agree while both receivers are idle, so whatever an empty receiver
    // reports as held is charged too.
    EXPECT_EQ(budget.used(), greedy.held_bytes() + modest.held_bytes());

    // The modest stream is half received when the greedy one asks for more than is left.
    const Bytes small = pattern(6000, 7);
    const auto modest_messages = test::stream_messages(small, 1);
    for (std::size_t i = 0; i < 4; ++i)
        ASSERT_TRUE(modest.push(modest_messages[i].channel, modest_messages[i].payload));
    const Bytes big = pattern(100'000, 8);
    const auto greedy_messages = test::stream_messages(big, 1);
    // Starts as a success without a stream, the same value a push gives while more is needed, so
    // the loop has something valid to assign over.
    p2p::P2PResult<std::optional<CompletedStream>> r = std::nullopt;
    std::size_t sent = 0;
    for (; sent < greedy_messages.size(); ++sent) {
        r = greedy.push(greedy_messages[sent].channel, greedy_messages[sent].payload);
        if (!r) break;
    }
    ASSERT_FALSE(r);
    // Running out of budget has its own error, distinct from the size mismatch: the announcement
    // was honest, there was just no room for 100,000 bytes within 64 KiB.
    EXPECT_EQ(r.error(), P2PError::message_too_large());
    EXPECT_EQ(r.error().to_string(), "message exceeds the configured maximum");
    // The announcement and the first chunks must get through. A receiver that charged the full
    // announced size at the start would fail much earlier.
    EXPECT_GT(sent, 10u);
    EXPECT_FALSE(greedy.collecting());
    EXPECT_LE(budget.used(), budget.capacity());
    // Checked again after the failure: if the failed stream gave back too little or too much, the
    // two sides would drift apart and later streams would be judged by a wrong figure.
    EXPECT_EQ(budget.used(), greedy.held_bytes() + modest.held_bytes());

    // What the greedy stream held is free again: the modest one completes.
    for (std::size_t i = 4; i + 1 < modest_messages.size(); ++i) {
        ASSERT_TRUE(modest.push(modest_messages[i].channel, modest_messages[i].payload));
    }
    const auto done = modest.push(modest_messages.back().channel, modest_messages.back().payload);
    ASSERT_TRUE(done && *done);
    EXPECT_EQ((*done)->body, small);
}

TEST(FileStreamReceiver, AnnouncementRestartsCollection) {
    const Bytes body = pattern(3000, 5);
    const auto segment = segment_messages(4, body);
    FileStreamReceiver receiver;
    // A segment that completes before any announcement is kept, then dropped by the announcement.
    for (const Message& m : segment) ASSERT_TRUE(receiver.push(m.channel, m.payload));
    EXPECT_EQ(receiver.collected_segments(), 1u);
    ASSERT_TRUE(receiver.push(0, announce_payload(announce_for(body, 1))));
    EXPECT_EQ(receiver.collected_segments(), 0u);

    // Half a frame, then a second announcement: the partial frame and its metadata are gone, so the
    // remaining chunks complete nothing.
    ASSERT_TRUE(receiver.push(0, segment[0].payload));
    ASSERT_TRUE(receiver.push(1, segment[1].payload));
    ASSERT_TRUE(receiver.push(0, announce_payload(announce_for(body, 1))));
    for (std::size_t i = 2; i < segment.size(); ++i) {
        const auto r = receiver.push(1, segment[i].payload);
        ASSERT_TRUE(r && !*r);
    }
    // Sent again in full, the stream completes.
    auto done = push_all(receiver, segment);
    ASSERT_TRUE(done && *done);
    EXPECT_EQ((*done)->body, body);
}

// Each row changes one thing in a correct announcement, so the expected error belongs to that
// change. The digest is right in the size rows and the size is right in the digest rows.
TEST(FileStreamReceiver, FailedChecksEndTheStream) {
    const Bytes body = pattern(500, 9);
    struct Row {
        std::string name;
        FileStreamAnnounce announce;
        std::string_view error;
    };
    std::vector<Row> rows;
    rows.push_back({"longer total", announce_for(body, 1), kFileStreamSizeMismatch});
    rows.back().announce.total_bytes += 1;
    rows.push_back({"shorter total", announce_for(body, 1), kFileStreamSizeMismatch});
    rows.back().announce.total_bytes -= 1;
    rows.push_back({"upper-case digest", announce_for(body, 1), kFileStreamSha256Mismatch});
    // The digest is compared as text: the same value in upper-case hex does not match.
    for (char& c : rows.back().announce.sha256) c = static_cast<char>(std::toupper(c));
    rows.push_back({"other digest", announce_for(body, 1), kFileStreamSha256Mismatch});
    rows.back().announce.sha256 = sha256_hex("other");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<Message> messages = {{0, announce_payload(row.announce)}};
        for (Message& m : segment_messages(1, body)) messages.push_back(std::move(m));
        FileStreamReceiver receiver;
        // The 500-byte body fits into one chunk, so even the total that is one byte short fails at
        // the last message, which is where push_all expects a result.
        const auto r = push_all(receiver, messages);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), wire_error(row.error));
        EXPECT_EQ(r.error().to_string(), "Wire format error: " + std::string(row.error));
        EXPECT_FALSE(receiver.collecting());
        EXPECT_EQ(receiver.collected_segments(), 0u);
    }
}

// The announced size only bounds what is set aside up front; the check is on what arrived. A size
// smaller than what arrives fails as soon as the bytes pass it (the first chunk for 0, the last of
// 2010 bytes for 2009), a larger one when the stream completes.
TEST(FileStreamReceiver, AnnouncedSizeIsCheckedNotTrusted) {
    const Bytes first = pattern(2000, 1), second = pattern(10, 2);
    Bytes body = first;
    body.insert(body.end(), second.begin(), second.end());
    // The field failing_message is an index into the message list. Every message before it must be
    // accepted without completing anything.
    struct Row {
        std::uint64_t claimed;
        std::size_t failing_message;
    };
    // Messages: announcement, metadata, chunks 0 and 1 of the first segment, metadata, chunk 0 of
    // the second.
    for (const Row& row :
         {Row{0, 2}, Row{1338, 3}, Row{2009, 5}, Row{std::uint64_t{1} << 40, 5}, Row{UINT64_MAX, 5}}) {
        SCOPED_TRACE(row.claimed);
        FileStreamAnnounce announce = announce_for(body, 2);
        announce.total_bytes = row.claimed;
        FileStreamReceiver receiver;
        std::vector<Message> messages = {{0, announce_payload(announce)}};
        for (Message& m : segment_messages(1, first)) messages.push_back(std::move(m));
        for (Message& m : segment_messages(2, second)) messages.push_back(std::move(m));
        ASSERT_EQ(messages.size(), 6u);
        for (std::size_t i = 0; i < row.failing_message; ++i) {
            const auto r = receiver.push(messages[i].channel, messages[i].payload);
            ASSERT_TRUE(r && !*r) << i;
        }
        const auto r =
            receiver.push(messages[row.failing_message].channel, messages[row.failing_message].payload);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), wire_error(kFileStreamSizeMismatch));
        EXPECT_FALSE(receiver.collecting());
    }
}

// The schema has to be checked before anything is reset. In the reverse order a refused
// announcement would still wipe out the stream in progress, and the last chunk below would
// complete nothing.
TEST(FileStreamReceiver, SchemaMismatchLeavesTheStreamBeingCollected) {
    const Bytes body = pattern(2000, 4);
    const auto segment = segment_messages(1, body);
    FileStreamReceiver receiver;
    ASSERT_TRUE(receiver.push(0, announce_payload(announce_for(body, 1))));
    ASSERT_TRUE(receiver.push(0, segment[0].payload));
    ASSERT_TRUE(receiver.push(1, segment[1].payload));
    FileStreamAnnounce other = announce_for(body, 1);
    other.schema = "zvm.bulk.file-stream.v2";
    const auto r = receiver.push(0, announce_payload(other));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), wire_error(kFileStreamSchemaMismatch));
    auto done = receiver.push(1, segment[2].payload);
    ASSERT_TRUE(done && *done);
    EXPECT_EQ((*done)->body, body);
}

TEST(FileStreamReceiver, IgnoredAndRejectedMessages) {
    const Bytes body = pattern(10, 1);
    const auto segment = segment_messages(1, body);
    FileStreamReceiver receiver;
    ASSERT_TRUE(receiver.push(0, announce_payload(announce_for(body, 1))));
    // Other channels change nothing, even with a valid announcement or chunk.
    for (std::uint8_t channel : {2, 7, 255}) {
        for (const Bytes& payload : {announce_payload(announce_for(pattern(3, 3), 1)), segment[1].payload}) {
            const auto r = receiver.push(channel, payload);
            ASSERT_TRUE(r && !*r);
        }
    }
    // Unknown control payloads and an announcement whose JSON does not parse are ignored.
    for (const Bytes& payload : {Bytes{}, bytes_of("\xfb{oops"), bytes_of("hello")}) {
        const auto r = receiver.push(0, payload);
        ASSERT_TRUE(r && !*r);
    }
    // A chunk channel payload that is not a chunk is the chunk's own error.
    const auto bad = receiver.push(1, Bytes(5, 0));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), P2PError::wire_format(p2p::TEXT_CHUNK_TOO_SMALL));
    EXPECT_TRUE(receiver.collecting());
    auto done = push_all(receiver, segment);
    ASSERT_TRUE(done && *done);
    EXPECT_EQ((*done)->body, body);
}

// --- Unpacking ------------------------------------------------------------------------------------

TEST(UnpackFiles, WritesEveryRecordInOrderAndCreatesTheFolder) {
    test::TempDir dir;
    const fs::path destination = dir / "a" / "b";
    const Bytes one = pattern(70000, 1);
    // The name "one.bin" comes twice, first with 70000 bytes and then with one. The second write
    // must cut the file down, because overwriting only the start would leave the old tail behind.
    const Bytes body =
        body_of({{"one.bin", one}, {"empty", {}}, {"ü.txt", bytes_of("x")}, {"one.bin", bytes_of("2")}});
    const auto written = unpack_files(body, destination);
    ASSERT_TRUE(written) << written.error();
    // The result has one path per record, not per file, so the repeated name is listed twice.
    EXPECT_EQ(*written, (std::vector<fs::path>{destination / "one.bin", destination / "empty",
                                               destination / "ü.txt", destination / "one.bin"}));
    EXPECT_EQ(test::read_file_or_fail(destination / "one.bin"), "2");  // the later record wins
    EXPECT_EQ(test::read_file_or_fail(destination / "empty"), "");
    EXPECT_EQ(test::read_file_or_fail(destination / "ü.txt"), "x");

    // A body without records is valid: it gives an empty list, but the folder is created all the
    // same.
    const auto nothing = unpack_files({}, dir / "fresh");
    ASSERT_TRUE(nothing);
    EXPECT_TRUE(nothing->empty());
    EXPECT_TRUE(fs::is_directory(dir / "fresh"));
}

// A record header: name length, name bytes, size.
Bytes header(std::uint32_t name_length, std::string_view name, std::uint64_t size) {
    Bytes b;
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(name_length >> (8 * i)));
    b.insert(b.end(), name.begin(), name.end());
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
    return b;
}

// Several rows break two rules at once, and the expected error shows which check runs first: name
// length, then presence of name and size field, then UTF-8, then content, and last the rule for
// names.
TEST(UnpackFiles, RecordChecksInOrder) {
    const Bytes good = body_of({{"first", bytes_of("1")}});
    // Puts the bad record behind a valid one, so the tests cover a parse position other than 0 and
    // can see what was already written when the error came.
    const auto after_good = [&](Bytes tail) {
        Bytes b = good;
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    const auto cut = [](Bytes b, std::size_t drop) {
        b.erase(b.end() - static_cast<std::ptrdiff_t>(drop), b.end());
        return b;
    };
    // The extreme values aim at sums that wrap. A name length of 2^32-1 plus the 8 bytes of the
    // size field is 7 in 32 bits, which would seem to fit the 8 bytes present. A size of 2^64-1
    // added to a 64-bit position moves it back by one. Comparing with the bytes that remain avoids
    // both.
    const std::vector<std::tuple<std::string, Bytes, std::string_view>> rows = {
        {"1 byte of name length", after_good({1}), kTruncatedNameLength},
        {"3 bytes of name length", after_good({1, 0, 0}), kTruncatedNameLength},
        {"name longer than the body", after_good(header(100, "abc", 0)), kTruncatedName},
        {"size field cut short", after_good(cut(header(3, "abc", 0), 1)), kTruncatedName},
        {"name length 2^32-1", after_good(header(0xFFFFFFFF, "", 0)), kTruncatedName},
        {"name not utf8", after_good(header(2, "\xc3\x28", 0)), kNameNotUtf8},
        {"utf8 before size", after_good(header(1, "\xff", UINT64_MAX)), kNameNotUtf8},
        {"content one short", after_good(cut(test::concat(header(1, "x", 2), {7, 7}), 1)), kTruncatedBody},
        {"size 2^64-1", after_good(header(1, "x", UINT64_MAX)), kTruncatedBody},
        {"size before the name rule", after_good(header(2, "..", 5)), kTruncatedBody},
        {"empty name", after_good(header(0, "", 0)), kUnsafeName},
        {"dot dot", after_good(header(2, "..", 0)), kUnsafeName},
        {"slash", after_good(header(3, "a/b", 0)), kUnsafeName},
        {"absolute", after_good(header(4, "/etc", 0)), kUnsafeName},
        {"backslash", after_good(header(3, "a\\b", 0)), kUnsafeName},
        {"nul byte", after_good(header(3, std::string_view("a\0b", 3), 0)), kUnsafeName},
    };
    for (const auto& [name, body, error] : rows) {
        SCOPED_TRACE(name);
        test::TempDir dir;
        const auto r = unpack_files(body, dir.path());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), wire_error(error));
        // The record before the bad one stays written.
        EXPECT_EQ(test::read_file_or_fail(dir / "first"), "1");
    }
}

// Errors from the file system keep the Io kind, which lets a caller tell a disk problem from a
// malformed stream.
TEST(UnpackFiles, FileSystemFailuresAreIo) {
    test::TempDir dir;
    // "." passes the name rule and names the folder itself.
    const auto dot = unpack_files(body_of({{".", bytes_of("x")}}), dir.path());
    ASSERT_FALSE(dot);
    EXPECT_EQ(dot.error(), P2PError::io_errno(EISDIR));
    EXPECT_EQ(dot.error().to_string(), "IO error: Is a directory");

    test::write_file_or_fail(dir / "plain", "x");
    // A regular file stands where a parent folder is needed, so creating the destination fails
    // even though the body is empty.
    const auto under_file = unpack_files({}, dir / "plain" / "sub");
    ASSERT_FALSE(under_file);
    EXPECT_EQ(under_file.error().kind(), P2PError::Kind::Io);
}

// --- Materialising ----------------------------------------------------------------------------------

TEST(MaterializeStream, ChecksEveryListedFileAfterUnpacking) {
    const Bytes a = pattern(200000, 1), b = bytes_of("bee");
    const Bytes body = body_of({{"a", a}, {"b", b}, {"unlisted", bytes_of("u")}});
    FileStreamAnnounce announce = announce_for(body, 1);
    // Both sizes are wrong, 999 for 200000 bytes and 0 for 3, and the stream is still accepted
    // because the digest decides. The third file in the body is not listed, and it is written
    // without being checked.
    announce.files = {{"a", 999, sha256_hex(a)}, {"b", 0, sha256_hex(b)}};  // sizes are not compared
    {
        test::TempDir dir;
        const auto written = materialize_stream(announce, body, dir / "out");
        ASSERT_TRUE(written) << written.error();
        EXPECT_EQ(written->size(), 3u);
        EXPECT_EQ(test::read_file_or_fail(dir / "out" / "unlisted"), "u");
    }
    struct Row {
        std::string name;
        FileStreamEntry entry;
        P2PError error;
    };
    // The missing file is listed with the digest of empty content, so treating an absent file as
    // empty would pass unnoticed. The names that lead out of the folder must be refused by the
    // name rule before a file is opened, and so give a wire error, not an Io one.
    const std::vector<Row> rows = {
        {"digest of other bytes", {"b", 3, sha256_hex("bees")}, wire_error(kEntrySha256Mismatch)},
        {"upper-case digest", {"b", 3, "E" + sha256_hex(b).substr(1)}, wire_error(kEntrySha256Mismatch)},
        {"listed but not in the body", {"c", 0, sha256_hex("")}, P2PError::io_errno(ENOENT)},
        {"listed name outside the folder", {"../a", 0, sha256_hex(a)}, wire_error(kUnsafeName)},
        {"listed absolute name", {"/etc/hostname", 0, sha256_hex("")}, wire_error(kUnsafeName)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir dir;
        FileStreamAnnounce bad = announce;
        // The bad entry goes behind the two good ones, so the check has to go through the whole
        // list and not stop at the first match.
        bad.files.push_back(row.entry);
        const auto r = materialize_stream(bad, body, dir / "out");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), row.error);
        // The digests are checked after everything is written, so the files stay in place when a
        // check fails.
        EXPECT_EQ(test::read_file_or_fail(dir / "out" / "b"), "bee");
    }
    // Unpacking errors come first, as they are.
    test::TempDir dir;
    // The announcement lists "a" and "b", which this body does not contain. Looking for them first
    // would give ENOENT, so the name error shows that unpacking had already stopped the call.
    const auto r = materialize_stream(announce, body_of({{"..", {}}}), dir.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), wire_error(kUnsafeName));
}

}  // namespace
}  // namespace zvm::install
