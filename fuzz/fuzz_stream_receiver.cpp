// A whole FileStreamReceiver fed one stream the way a peer might deliver it, against a model of
// what must come out. The input chooses the body, how it is cut into segments and chunks, the
// order of each segment's chunks, duplicates, a lost chunk, noise on other channels and unknown
// control payloads, whether the announcement tells the truth about the size and digest, and
// whether the body goes to a sink. Segments are sent one after the other, as zvm-peer sends them.
//
// The model: a stream whose every chunk arrives completes at its last new chunk with the body
// (in memory or in the sink) and nothing before; a lost chunk means nothing ever completes; once
// the distinct bytes received pass the announced size the stream fails with the size error at
// once; a stream that completes with another size or digest fails with that error. What the
// receiver books against its budget is always what it holds, and everything comes back at the end.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "base/sha256.hpp"
#include "check.hpp"
#include "zvm_install/delivery/bootstrap_stream.hpp"

using namespace zvm::install;
using zvm::p2p::P2PError;

namespace {

class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }
    std::span<const std::uint8_t> rest() {
        return {data_ + std::min(at_, size_), size_ - std::min(at_, size_)};
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

class CapturingSink final : public StreamBodySink {
public:
    explicit CapturingSink(std::vector<std::uint8_t>& out) : out_(out) {}
    void write(std::span<const std::uint8_t> segment) override {
        out_.insert(out_.end(), segment.begin(), segment.end());
    }

private:
    std::vector<std::uint8_t>& out_;
};

struct Message {
    std::uint8_t channel;
    std::vector<std::uint8_t> payload;
    std::size_t new_bytes = 0;  // distinct payload bytes this message adds (chunks seen first)
    bool last_needed = false;   // the message whose chunk completes the stream
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in(data, size);
    const unsigned segments = 1 + in.next() % 4;
    const std::size_t chunk_size = 1 + in.next() % 48;
    const std::uint8_t flags = in.next();
    const std::uint8_t lie = in.next() % 8;  // 0: too small, 1: too large, 2: wrong digest, else honest
    const std::uint8_t lose = in.next();
    const bool use_sink = flags & 0x01;
    const bool duplicates = flags & 0x02;
    const bool noise = flags & 0x04;
    std::vector<std::uint8_t> order_bytes;
    for (int i = 0; i < 16; ++i) order_bytes.push_back(in.next());
    const auto body_span = in.rest().first(std::min<std::size_t>(in.rest().size(), 4000));
    const std::vector<std::uint8_t> body(body_span.begin(), body_span.end());

    FileStreamAnnounce announce;
    announce.schema = std::string(kFileStreamSchema);
    announce.feature_id = "f";
    announce.blob_id = "b";
    announce.blob_class = "bytes";
    announce.sha256 = sha256_hex(body);
    announce.total_bytes = body.size();
    announce.segment_count = segments;
    if (lie == 0 && !body.empty()) announce.total_bytes = body.size() - 1 - lose % body.size();
    if (lie == 1) announce.total_bytes = body.size() + 1 + lose;
    if (lie == 2) announce.sha256 = sha256_hex("another body");

    // Messages, in sending order.
    std::vector<Message> messages;
    messages.push_back({kStreamControlChannel, *announce.to_control_payload()});
    const std::size_t per_segment = (body.size() + segments - 1) / segments;
    std::size_t order_at = 0;
    bool lost = false;
    std::size_t chunk_number = 0;
    for (unsigned s = 0; s < segments; ++s) {
        const std::size_t start = std::min(body.size(), s * per_segment);
        const auto segment = std::span(body).subspan(start, std::min(per_segment, body.size() - start));
        const std::uint16_t total =
            static_cast<std::uint16_t>(segment.empty() ? 1 : (segment.size() + chunk_size - 1) / chunk_size);
        const zvm::p2p::FrameMetadata metadata{.frame_id = 100 + s,
                                               .total_chunks = total,
                                               .total_size = static_cast<std::uint32_t>(segment.size())};
        const auto record = metadata.to_control_payload();
        messages.push_back({kStreamControlChannel, {record.begin(), record.end()}});
        std::vector<std::uint16_t> order(total);
        for (std::uint16_t c = 0; c < total; ++c) order[c] = c;
        for (std::size_t i = order.size(); i > 1; --i) {
            std::swap(order[i - 1], order[order_bytes[order_at++ % order_bytes.size()] % i]);
        }
        for (const std::uint16_t c : order) {
            const auto payload = segment.subspan(
                std::min(segment.size(), c * chunk_size),
                std::min(chunk_size, segment.size() - std::min(segment.size(), c * chunk_size)));
            std::vector<std::uint8_t> chunk;
            zvm::p2p::write_chunk_record(100 + s, c, total, payload, chunk);
            if ((lose & 0x80) && chunk_number++ == (lose & 0x3F)) {
                lost = true;
                continue;
            }
            messages.push_back({kStreamChunkChannel, chunk, payload.size()});
            if (duplicates && c % 3 == 0) messages.push_back({kStreamChunkChannel, chunk, 0});
            if (noise && c % 4 == 1) {
                messages.push_back({static_cast<std::uint8_t>(2 + c % 200), {1, 2, 3}});
                messages.push_back({kStreamControlChannel, {0x7B, static_cast<std::uint8_t>(c)}});
            }
        }
    }
    if (!lost) {
        // Segments go one after the other, so the stream completes at the last chunk record that is
        // not a repeat (a duplicate follows its original directly).
        for (std::size_t i = messages.size(); i-- > 0;) {
            if (messages[i].channel != kStreamChunkChannel) continue;
            if (i > 0 && messages[i - 1].channel == kStreamChunkChannel &&
                messages[i - 1].payload == messages[i].payload) {
                continue;
            }
            messages[i].last_needed = true;
            break;
        }
    }

    ReassemblyBudget budget(std::size_t{1} << 30);
    std::vector<std::uint8_t> sunk;
    StreamSinkFactory sinks;
    if (use_sink)
        sinks = [&sunk](const FileStreamAnnounce&) { return std::make_unique<CapturingSink>(sunk); };
    auto receiver = std::make_unique<FileStreamReceiver>(&budget, sinks);

    std::uint64_t distinct = 0;
    bool ended = false;
    for (const Message& m : messages) {
        distinct += m.new_bytes;
        auto pushed = receiver->push(m.channel, m.payload);
        FUZZ_CHECK(budget.used() == receiver->held_bytes());
        if (distinct > announce.total_bytes) {
            FUZZ_CHECK(!pushed && pushed.error() == P2PError::wire_format(zvm::p2p::FixedText::from_static(
                                                        kFileStreamSizeMismatch)));
            ended = true;
            break;
        }
        if (!m.last_needed) {
            FUZZ_CHECK(pushed.has_value() && !pushed->has_value());
            continue;
        }
        ended = true;
        if (announce.total_bytes != body.size()) {
            FUZZ_CHECK(!pushed && pushed.error() == P2PError::wire_format(zvm::p2p::FixedText::from_static(
                                                        kFileStreamSizeMismatch)));
        } else if (lie == 2) {
            FUZZ_CHECK(!pushed && pushed.error() == P2PError::wire_format(zvm::p2p::FixedText::from_static(
                                                        kFileStreamSha256Mismatch)));
        } else {
            FUZZ_CHECK(pushed.has_value() && pushed->has_value());
            const CompletedStream& done = **pushed;
            FUZZ_CHECK(done.announce == announce);
            FUZZ_CHECK(use_sink ? done.body.empty() && sunk == body : done.body == body);
            FUZZ_CHECK((done.sink != nullptr) == use_sink);
        }
        break;
    }
    FUZZ_CHECK(ended == (!lost || distinct > announce.total_bytes));
    FUZZ_CHECK(receiver->collecting() == !ended);
    receiver.reset();
    FUZZ_CHECK(budget.used() == 0);
    return 0;
}
