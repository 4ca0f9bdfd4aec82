/*
 * Moves a bundle of files between peers as one announced byte stream. On the receiving side push
 * routes control payloads to announcements and frame metadata, and chunk payloads to the
 * reassembler; completed frames are hashed and go to a sink or a body in memory. When the
 * announced number of segments is in, complete() checks length and SHA-256 and hands the stream
 * out, and materialize_stream can then unpack a body and check the listed files. An announcement
 * has to come before its frames, because it resets the reassembler, the counters and the hash.
 * Memory use is charged against a budget as the state changes, and a refusal ends the stream.
 */
#include "zvm_install/delivery/bootstrap_stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "zvm_install/foundation/crypto.hpp"
#include "zvm_p2p/byte_order.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;
using p2p::FixedText;
using p2p::P2PError;
using p2p::P2PResult;

std::unexpected<P2PError> wire(std::string_view text) {
    return std::unexpected(P2PError::wire_format(FixedText::from_static(text)));
}

// Reads errno, so it has to follow the failed call directly. In file_digest the return value is
// built before the descriptor's destructor runs, so a close cannot overwrite the error.
std::unexpected<P2PError> io_failure() {
    return std::unexpected(P2PError::io_errno(errno));
}

Result<FileStreamEntry> read_entry(const Json& value) {
    const auto r = TRY(JsonObjectReader::view(value));
    FileStreamEntry entry;
    entry.name = TRY(r.string("name"));
    entry.size = TRY(r.u64("size"));
    entry.sha256 = TRY(r.string("sha256"));
    return entry;
}

// The first field that is missing or of the wrong type ends the read with its error. The schema
// text is only copied here; push_control compares it.
Result<FileStreamAnnounce> read_announce(std::string_view json) {
    const auto r = TRY(JsonObjectReader::parse(json));
    FileStreamAnnounce announce;
    announce.schema = TRY(r.string("schema"));
    announce.feature_id = TRY(r.string("feature_id"));
    announce.blob_id = TRY(r.string("blob_id"));
    announce.blob_class = TRY(r.string("blob_class"));
    announce.sha256 = TRY(r.string("sha256"));
    announce.total_bytes = TRY(r.u64("total_bytes"));
    announce.segment_count = TRY(r.u32("segment_count"));
    announce.files = TRY(r.array_of("files", read_entry));
    return announce;
}

// The file's SHA-256 text, read in blocks of kFileDigestBufferSize bytes through `buffer`.
P2PResult<std::string> file_digest(const fs::path& path, std::span<std::uint8_t> buffer) {
    int raw;
    do {
        // O_NOFOLLOW makes a symbolic link as the last path component an error instead of hashing
        // its target. O_NONBLOCK keeps the open from hanging on a FIFO that has no writer.
        raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return io_failure();
    UniqueFd fd(raw);
    Sha256 hasher;
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return io_failure();
        }
        if (n == 0) break;
        // A read may return less than the buffer holds, so only the n bytes just read are hashed.
        hasher.update(buffer.first(static_cast<std::size_t>(n)));
    }
    return hasher.finish_hex();
}

}  // namespace

// --- announcement --------------------------------------------------------------------------------

std::optional<FileStreamAnnounce> FileStreamAnnounce::from_control_payload(
    std::span<const std::uint8_t> payload) {
    // The empty test must come first, since payload[0] needs a byte. Another marker and unreadable
    // JSON both give nullopt, so push_control goes on to try the payload as frame metadata.
    if (payload.empty() || payload[0] != kFileStreamAnnounceMarker) return std::nullopt;
    auto announce = read_announce(text_view(payload.subspan(1)));
    if (!announce) return std::nullopt;
    return std::move(*announce);
}

// The inverse of from_control_payload: one marker byte, then the compact JSON with the field names
// read_announce expects.
Result<std::vector<std::uint8_t>> FileStreamAnnounce::to_control_payload() const {
    Json object = Json::object();
    object["schema"] = schema;
    object["feature_id"] = feature_id;
    object["blob_id"] = blob_id;
    object["blob_class"] = blob_class;
    object["sha256"] = sha256;
    object["total_bytes"] = total_bytes;
    object["segment_count"] = segment_count;
    Json entries = Json::array();
    for (const FileStreamEntry& file : files) {
        Json entry = Json::object();
        entry["name"] = file.name;
        entry["size"] = file.size;
        entry["sha256"] = file.sha256;
        entries.push_back(std::move(entry));
    }
    object["files"] = std::move(entries);
    const std::string json = TRY(dump_compact(object));
    std::vector<std::uint8_t> payload;
    payload.reserve(1 + json.size());
    payload.push_back(kFileStreamAnnounceMarker);
    payload.insert(payload.end(), json.begin(), json.end());
    return payload;
}

// --- receiver ------------------------------------------------------------------------------------

FileStreamReceiver::FileStreamReceiver(ReassemblyBudget* budget, StreamSinkFactory sinks)
    : charge_(budget), sinks_(std::move(sinks)) {
    // The receiver itself: a budget too full for even that refuses its first message instead.
    (void)charge_.set(held_bytes());
}

P2PResult<std::optional<CompletedStream>> FileStreamReceiver::push(std::uint8_t channel,
                                                                   std::span<const std::uint8_t> payload) {
    // A failed announcement lives only until the next push, so the caller has to take it before
    // pushing again.
    failed_.reset();
    if (channel == kStreamControlChannel) return push_control(payload);
    if (channel == kStreamChunkChannel) return push_chunk(payload);
    return std::nullopt;
}

std::size_t FileStreamReceiver::held_bytes() const noexcept {
    // Counts the body's capacity, not its size, so that space reserved but not yet filled is
    // charged too.
    return sizeof(*this) + reassembler_.held_bytes() + body_.capacity();
}

// How many frames may be announced at once. With 10 segments expected and 4 collected the limit is
// 6, or kMaxAnnouncedFrames if that is smaller. A segment count of 0 gives no number to subtract
// from, so the fixed cap applies.
std::size_t FileStreamReceiver::announced_frame_limit() const noexcept {
    if (!announcement_) return p2p::MAX_PARTIAL_FRAMES;
    if (expected_segments_ == 0) return kMaxAnnouncedFrames;
    // Frames completed so far need no metadata any more.
    const std::size_t outstanding = expected_segments_ > collected_ ? expected_segments_ - collected_ : 0;
    return std::min(outstanding, kMaxAnnouncedFrames);
}

// Prefers the failure recorded by the last push, otherwise gives up the announcement of the open
// stream, as after a chunk that did not parse. Once the open announcement is taken, later frames
// are dropped until a new one arrives.
std::optional<FileStreamAnnounce> FileStreamReceiver::take_announcement_of_failure() noexcept {
    if (failed_) return std::exchange(failed_, std::nullopt);
    return std::exchange(announcement_, std::nullopt);
}

void FileStreamReceiver::fail_stream() noexcept {
    // Has to be saved before give_up(), which clears announcement_. Without an open stream failed_
    // stays as it is.
    if (announcement_) failed_ = std::exchange(announcement_, std::nullopt);
    give_up();
}

// Sets the charge to the current total rather than adding a difference, so calling it repeatedly
// does not count anything twice.
P2PResult<void> FileStreamReceiver::book() {
    if (charge_.set(held_bytes())) return {};
    fail_stream();
    return std::unexpected(P2PError::message_too_large());
}

// Leaves the reassembler alone, so its partial frames remain part of the charge set at the end.
void FileStreamReceiver::end_stream() noexcept {
    announcement_.reset();
    expected_segments_ = 0;
    collected_ = 0;
    body_bytes_ = 0;
    body_ = {};
    sink_.reset();
    digest_.reset();
    (void)charge_.set(held_bytes());  // less than before: always fits
}

void FileStreamReceiver::give_up() noexcept {
    // Replaced before end_stream(), so that the charge computed there no longer includes the old
    // partial frames.
    reassembler_ = p2p::FrameReassembler();
    end_stream();
}

P2PResult<void> FileStreamReceiver::start(FileStreamAnnounce announce) {
    give_up();  // partial frames and metadata of whatever came before go too
    if (sinks_) {
        // The factory sees the announcement before any stream state is set; a refusal therefore
        // leaves the receiver idle, with the factory's error passed on.
        auto sink = sinks_(announce);
        if (!sink) {
            failed_ = std::move(announce);  // refused: the failure names this announcement
            return std::unexpected(std::move(sink.error()));
        }
        sink_ = std::move(*sink);
    }
    expected_segments_ = announce.segment_count;
    // A single segment becomes the body as it is; several are joined into one reservation, when the
    // budget allows it (otherwise the body grows as segments come).
    if (!sink_ && announce.segment_count > 1) {
        // total_bytes is only the peer's claim, so the reservation is capped. Taking the minimum
        // in 64 bits first keeps the cast from cutting off a huge value.
        const auto reserve =
            static_cast<std::size_t>(std::min<std::uint64_t>(announce.total_bytes, kBodyReserveLimit));
        if (charge_.set(held_bytes() + reserve)) body_.reserve(reserve);
    }
    digest_.emplace();
    // Moved last, because the lines above still read from announce.
    announcement_ = std::move(announce);
    return {};
}

P2PResult<std::optional<CompletedStream>> FileStreamReceiver::push_control(
    std::span<const std::uint8_t> payload) {
    if (auto announce = FileStreamAnnounce::from_control_payload(payload)) {
        // A wrong schema is reported without calling start(), so a stream already running keeps
        // its state.
        if (announce->schema != kFileStreamSchema) {
            failed_ = std::move(*announce);
            return wire(kFileStreamSchemaMismatch);
        }
        TRY(start(std::move(*announce)));
        TRY(book());
        return std::nullopt;
    }
    if (const auto metadata = p2p::FrameMetadata::from_control_payload(payload)) {
        // Metadata for a frame already announced is let through even at the limit, as it adds no
        // frame. New frames beyond the limit are ignored without an error.
        if (reassembler_.is_announced(metadata->frame_id) ||
            reassembler_.announced_frames() < announced_frame_limit()) {
            reassembler_.register_frame(*metadata);
            TRY(book());
        }
    }
    return std::nullopt;
}

P2PResult<std::optional<CompletedStream>> FileStreamReceiver::push_chunk(
    std::span<const std::uint8_t> payload) {
    auto chunk = p2p::FrameChunk::deserialize(payload);
    // A malformed chunk is reported but does not end the stream.
    if (!chunk) return std::unexpected(std::move(chunk).error());
    auto frame = reassembler_.add_chunk(std::move(*chunk));
    // Also counts frames that complete without an announcement; start() sets the count back to 0.
    if (frame) ++collected_;
    if (frame && announcement_) {
        // Frames are hashed and stored in the order they complete, not by frame id, so segments
        // must complete in body order for the digest to match.
        digest_->update(*frame);
        body_bytes_ += frame->size();
        if (sink_) {
            sink_->write(*frame);
        } else if (body_.empty() && body_.capacity() == 0) {
            // With nothing reserved the first segment is moved in, which spares a single-segment
            // stream a copy.
            body_ = std::move(*frame);
        } else {
            body_.insert(body_.end(), frame->begin(), frame->end());
        }
    }
    frame.reset();
    // Body and partial frames belong to this stream alone (the announcement replaced the
    // reassembler): once they outgrow total_bytes the stream can never match.
    if (announcement_ && body_bytes_ + reassembler_.payload_bytes() > announcement_->total_bytes) {
        fail_stream();
        return wire(kFileStreamSizeMismatch);
    }
    TRY(book());
    // An announced segment count of 0 never completes a stream here.
    if (!announcement_ || expected_segments_ == 0 || expected_segments_ > collected_) return std::nullopt;
    return complete();
}

P2PResult<std::optional<CompletedStream>> FileStreamReceiver::complete() {
    // Everything the result needs is moved out, and the length copied, before end_stream() clears
    // the members. On a mismatch the sink is destroyed with this local.
    CompletedStream stream{std::move(*announcement_), std::exchange(body_, {}), std::move(sink_)};
    const std::string digest = digest_->finish_hex();
    const std::uint64_t length = body_bytes_;
    end_stream();  // the reassembler stays: only an announcement replaces it
    if (length != stream.announce.total_bytes || digest != stream.announce.sha256) {
        failed_ = std::move(stream.announce);
        // Reads failed_ because stream.announce has just been moved from. A body that is too long
        // was already refused in push_chunk, so a size mismatch here means too short.
        return wire(length != failed_->total_bytes ? kFileStreamSizeMismatch : kFileStreamSha256Mismatch);
    }
    return stream;
}

// --- sending side --------------------------------------------------------------------------------

SegmentChunker::SegmentChunker(std::uint64_t frame_id, std::span<const std::uint8_t> segment) noexcept
    : frame_id_(frame_id),
      segment_(segment),
      total_chunks_(static_cast<std::uint16_t>(
          segment.empty() ? 1 : (segment.size() + p2p::MAX_CHUNK_SIZE - 1) / p2p::MAX_CHUNK_SIZE)) {}

// The chunk count is rounded up: MAX_CHUNK_SIZE + 1 bytes make 2 chunks, and an empty segment
// still makes 1. The casts require the segment's size to fit 32 bits and its chunk count 16 bits.
std::array<std::uint8_t, p2p::FRAME_METADATA_SIZE> SegmentChunker::metadata() const noexcept {
    const p2p::FrameMetadata metadata{.frame_id = frame_id_,
                                      .total_chunks = total_chunks_,
                                      .total_size = static_cast<std::uint32_t>(segment_.size())};
    return metadata.to_control_payload();
}

// index must be below total_chunks_; a start beyond the segment's end would make the subtraction
// wrap. For 2 * MAX_CHUNK_SIZE + 5 bytes, index 2 carries the last 5.
void SegmentChunker::chunk_record(std::uint16_t index, std::vector<std::uint8_t>& out) const {
    const std::size_t start = std::size_t{index} * p2p::MAX_CHUNK_SIZE;
    const auto payload = segment_.subspan(start, std::min(p2p::MAX_CHUNK_SIZE, segment_.size() - start));
    p2p::write_chunk_record(frame_id_, index, total_chunks_, payload, out);
}

// --- body ----------------------------------------------------------------------------------------

P2PResult<void> check_listed_files(const FileStreamAnnounce& announce, const BodyUnpacker& unpacker) {
    // Allocated only when a listed file has to be read from disk, then reused for the others.
    std::unique_ptr<std::uint8_t[]> buffer;
    for (const FileStreamEntry& entry : announce.files) {
        // The listed names come from the peer as well: one that could leave the folder ("/etc/x",
        // "../x") is refused before anything is opened.
        if (!is_safe_file_name(entry.name)) return wire(kUnsafeName);
        // A listed file the body did not contain still passes if it is in the destination with the
        // listed digest.
        const std::string* written = unpacker.digest_of(entry.name);
        if (written == nullptr) {
            // Not in the body: reading it gives the error the missing (or unreadable) file gives.
            if (!buffer) buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kFileDigestBufferSize);
            const auto digest = TRY(file_digest(unpacker.destination() / entry.name,
                                                std::span(buffer.get(), kFileDigestBufferSize)));
            if (digest != entry.sha256) return wire(kEntrySha256Mismatch);
            continue;
        }
        if (*written != entry.sha256) return wire(kEntrySha256Mismatch);
    }
    return {};
}

namespace {

// The listed files are checked after finish(). The body's total size and digest are not compared
// again here; complete() does that for a received stream.
P2PResult<std::vector<fs::path>> materialize_with(BodyUnpacker& unpacker, const FileStreamAnnounce& announce,
                                                  std::span<const std::uint8_t> body) {
    TRY(unpacker.open());
    unpacker.feed(body);
    auto written = TRY(unpacker.finish());
    TRY(check_listed_files(announce, unpacker));
    return written;
}

}  // namespace

P2PResult<std::vector<fs::path>> materialize_stream(const FileStreamAnnounce& announce,
                                                    std::span<const std::uint8_t> body,
                                                    const fs::path& destination) {
    BodyUnpacker unpacker(destination, body.size(), BodyUnpacker::Flush::each_file);
    return materialize_with(unpacker, announce, body);
}

// Takes ownership of the folder descriptor and passes it to the unpacker; destination is still
// needed as the path for files read back from disk.
P2PResult<std::vector<fs::path>> materialize_stream(const FileStreamAnnounce& announce,
                                                    std::span<const std::uint8_t> body, UniqueFd folder,
                                                    const fs::path& destination) {
    BodyUnpacker unpacker(std::move(folder), destination, body.size(), BodyUnpacker::Flush::each_file);
    return materialize_with(unpacker, announce, body);
}

}  // namespace zvm::install
