#include "zvm_install/delivery/stream_receivers.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "support/file_stream.hpp"

namespace zvm::install {
namespace {

using test::pattern;
using test::StreamBytes;
using test::StreamMessage;

using Pushed = p2p::P2PResult<std::optional<CompletedStream>>;

// Two peers send streams at the same time, with the same frame ids (every sender numbers its
// segments from 1), their messages interleaved one by one: each gets its own body back.
TEST(StreamReceivers, SessionsCollectTheirStreamsApart) {
    StreamReceivers receivers;
    const StreamBytes first = test::body_of({{"a", pattern(9000, 1)}, {"b", pattern(10, 2)}});
    const StreamBytes second = test::body_of({{"c", pattern(7000, 3)}});
    const auto a = test::stream_messages(first, 3), b = test::stream_messages(second, 2);
    std::vector<std::optional<CompletedStream>> done(2);
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        for (const std::uint64_t session : {std::uint64_t{7}, std::uint64_t{8}}) {
            const auto& messages = session == 7 ? a : b;
            if (i >= messages.size()) continue;
            Pushed r = receivers.push(session, messages[i].channel, messages[i].payload);
            ASSERT_TRUE(r) << r.error().to_string();
            if (*r) done[session - 7] = std::move(**r);
        }
    }
    ASSERT_TRUE(done[0] && done[1]);
    EXPECT_EQ(done[0]->body, first);
    EXPECT_EQ(done[1]->body, second);
    EXPECT_EQ(receivers.receivers(), 0u);  // completed streams leave no receiver behind
    EXPECT_EQ(receivers.budget().used(), 0u);
}

// An error ends only that session's stream; the other goes on.
TEST(StreamReceivers, AnErrorResetsOnlyItsSession) {
    StreamReceivers receivers;
    const StreamBytes body = pattern(5000, 4);
    const auto messages = test::stream_messages(body, 1);
    for (std::size_t i = 0; i + 1 < messages.size(); ++i) {
        ASSERT_TRUE(receivers.push(1, messages[i].channel, messages[i].payload));
        ASSERT_TRUE(receivers.push(2, messages[i].channel, messages[i].payload));
    }
    const Pushed bad = receivers.push(2, kStreamChunkChannel, StreamBytes(5, 0));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "Wire format error: Chunk buffer too small");
    EXPECT_EQ(receivers.receivers(), 1u);
    // Session 2 starts over: its last chunk now completes nothing.
    const Pushed late = receivers.push(2, messages.back().channel, messages.back().payload);
    ASSERT_TRUE(late && !*late);
    const Pushed done = receivers.push(1, messages.back().channel, messages.back().payload);
    ASSERT_TRUE(done && *done);
    EXPECT_EQ((*done)->body, body);
}

// A failure names the stream it concerns by its announcement, once, so that the Connector can say
// whose delivery it refused: the stream being collected, the one a mismatch ended, the announcement
// refused; nothing when no stream was announced.
TEST(StreamReceivers, AFailureGivesTheAnnouncementItConcerns) {
    const StreamBytes body = pattern(5000, 6);
    const auto messages = test::stream_messages(body, 1);
    const FileStreamAnnounce announced = test::announce_for(body, 1);
    struct Case {
        const char* name;
        std::vector<StreamMessage> sent;   // one of them fails
        std::optional<std::string> named;  // the blob id of the announcement given
    };
    FileStreamAnnounce other_schema = announced;
    other_schema.schema = "zvm.other";
    other_schema.blob_id = "other-blob";
    FileStreamAnnounce shorter = announced;
    shorter.total_bytes = 100;
    shorter.blob_id = "short-blob";
    FileStreamAnnounce wrong_digest = announced;
    wrong_digest.sha256 = std::string(64, '0');
    wrong_digest.blob_id = "digest-blob";
    const auto with_announcement = [&](const FileStreamAnnounce& a) {
        std::vector<StreamMessage> sent = messages;
        sent.front().payload = test::announce_payload(a);
        return sent;
    };
    const std::vector<Case> cases = {
        {"a bad chunk while collecting",
         {messages.front(), {kStreamChunkChannel, StreamBytes(5, 0)}},
         announced.blob_id},
        {"a bad chunk with nothing announced", {{kStreamChunkChannel, StreamBytes(5, 0)}}, std::nullopt},
        {"an announcement of another schema",
         {{kStreamControlChannel, test::announce_payload(other_schema)}},
         "other-blob"},
        {"more bytes than announced", with_announcement(shorter), "short-blob"},
        {"another digest", with_announcement(wrong_digest), "digest-blob"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamReceivers receivers;
        std::optional<Pushed> failed;
        for (const StreamMessage& m : c.sent) {
            Pushed r = receivers.push(1, m.channel, m.payload);
            if (!r) {
                failed = std::move(r);
                break;
            }
            EXPECT_EQ(receivers.take_failed_announcement(), std::nullopt);
        }
        ASSERT_TRUE(failed);
        const auto named = receivers.take_failed_announcement();
        EXPECT_EQ(named ? std::optional(named->blob_id) : std::nullopt, c.named);
        EXPECT_EQ(receivers.take_failed_announcement(), std::nullopt);  // given once
    }
}

TEST(StreamReceivers, OtherChannelsMakeNoReceiver) {
    StreamReceivers receivers;
    for (const std::uint8_t channel : {std::uint8_t{2}, std::uint8_t{255}}) {
        const Pushed r = receivers.push(1, channel, StreamBytes(3, 1));
        ASSERT_TRUE(r && !*r);
    }
    EXPECT_EQ(receivers.receivers(), 0u);
}

// Many sessions each holding half a stream: together they stay under the ceiling. The session whose
// message would pass it fails with the transport's own text; what the others hold is untouched, and
// a session that ends gives its share back.
TEST(StreamReceivers, TheCeilingHoldsForAllSessionsTogether) {
    constexpr std::size_t kCap = 256 * 1024;
    StreamReceivers receivers(kCap);
    const StreamBytes body = pattern(40 * 1024, 5);
    const auto messages = test::stream_messages(body, 1);
    const std::size_t half = messages.size() / 2;
    std::uint64_t session = 1;
    std::optional<p2p::P2PError> refused;
    for (; session <= 50 && !refused; ++session) {
        for (std::size_t i = 0; i < half; ++i) {
            const Pushed r = receivers.push(session, messages[i].channel, messages[i].payload);
            if (!r) {
                refused = r.error();
                break;
            }
        }
        EXPECT_LE(receivers.budget().used(), kCap);
    }
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->to_string(), "message exceeds the configured maximum");
    EXPECT_EQ(receivers.failed_blob_id(), "01a0b0d4-97dc-74a1-8e12-6c5f90b4d2e8");
    const std::uint64_t last = session - 1;
    EXPECT_GT(last, 5u);
    EXPECT_EQ(receivers.receivers(), last - 1);

    // Sessions that end free their share: the refused one can now be received whole.
    const std::size_t before = receivers.budget().used();
    for (const std::uint64_t ended : {1, 2, 3}) receivers.drop(ended);
    EXPECT_LT(receivers.budget().used(), before);
    std::optional<CompletedStream> done;
    for (const StreamMessage& m : messages) {
        Pushed r = receivers.push(last, m.channel, m.payload);
        ASSERT_TRUE(r) << r.error().to_string();
        if (*r) done = std::move(**r);
    }
    ASSERT_TRUE(done);
    EXPECT_EQ(done->body, body);
    // And the half-received ones still complete.
    for (std::size_t i = half; i < messages.size(); ++i) {
        const Pushed r = receivers.push(4, messages[i].channel, messages[i].payload);
        ASSERT_TRUE(r) << r.error().to_string();
        if (i + 1 == messages.size()) {
            ASSERT_TRUE(*r && (**r).body == body);
        }
    }
    for (std::uint64_t s = 5; s < last; ++s) receivers.drop(s);
    EXPECT_EQ(receivers.budget().used(), 0u);
}

// A session that ends while its stream is still being collected gives the stream back to be told:
// its blob id and how far it came. One idle or finished gives nothing.
TEST(StreamReceivers, ASessionEndingMidStreamTellsWhichStreamItLost) {
    StreamReceivers receivers;
    const StreamBytes body = pattern(9000, 6);
    const auto messages = test::stream_messages(body, 3);
    // Session 1: the announcement and the first segment (its metadata and chunks), no more.
    const std::size_t first_segment_end = 1 + 1 + (3000 + p2p::MAX_CHUNK_SIZE - 1) / p2p::MAX_CHUNK_SIZE;
    for (std::size_t i = 0; i < first_segment_end; ++i) {
        ASSERT_TRUE(receivers.push(1, messages[i].channel, messages[i].payload));
    }
    // Session 2: only frame metadata, no announcement; session 3: a whole stream.
    ASSERT_TRUE(receivers.push(2, messages[1].channel, messages[1].payload));
    for (const StreamMessage& m : messages) ASSERT_TRUE(receivers.push(3, m.channel, m.payload));

    const auto lost = receivers.drop(1);
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->blob_id, "01a0b0d4-97dc-74a1-8e12-6c5f90b4d2e8");
    EXPECT_EQ(lost->received_bytes, 3000u);
    EXPECT_EQ(lost->total_bytes, 9000u);
    EXPECT_EQ(receivers.drop(2), std::nullopt);
    EXPECT_EQ(receivers.drop(3), std::nullopt);
    EXPECT_EQ(receivers.drop(4), std::nullopt);
    EXPECT_EQ(receivers.budget().used(), 0u);
}

// A sink factory that refuses an announcement fails it with the factory's error and leaves the
// session's receiver Idle: the stream's chunks then complete nothing, and a later announcement
// the factory accepts starts a stream as usual.
TEST(StreamReceivers, AnAnnouncementTheSinkFactoryRefusesFails) {
    bool refuse = true;
    StreamReceivers receivers(
        kReassemblyMemoryCap,
        [&refuse](const FileStreamAnnounce&) -> p2p::P2PResult<std::unique_ptr<StreamBodySink>> {
            if (refuse) return std::unexpected(p2p::P2PError::other("no room"));
            return nullptr;
        });
    const StreamBytes body = pattern(5000, 7);
    const auto messages = test::stream_messages(body, 1);
    const Pushed refused = receivers.push(9, messages[0].channel, messages[0].payload);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "no room");
    EXPECT_EQ(receivers.failed_blob_id(), "01a0b0d4-97dc-74a1-8e12-6c5f90b4d2e8");
    for (std::size_t i = 1; i < messages.size(); ++i) {
        const Pushed r = receivers.push(9, messages[i].channel, messages[i].payload);
        ASSERT_TRUE(r && !*r);
    }
    refuse = false;
    std::optional<CompletedStream> done;
    for (const StreamMessage& m : messages) {
        Pushed r = receivers.push(9, m.channel, m.payload);
        ASSERT_TRUE(r) << r.error().to_string();
        if (*r) done = std::move(**r);
    }
    ASSERT_TRUE(done);
    EXPECT_EQ(done->body, body);
}

}  // namespace
}  // namespace zvm::install
