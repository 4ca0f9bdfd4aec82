// Bootstrap file streams: a set of files carried from a peer to a Connector in one transfer.
//
// The peer announces the stream with a control payload on channel 0, then sends the body as one or
// more segment frames through frame chunking (metadata records on channel 0, chunks on channel 1).
// Messages on other channels are ignored.
//
//   announcement  0xFB | one JSON object: schema, feature_id, blob_id, blob_class, sha256 (64 lower-case
//                 hex digits of the whole body), total_bytes, segment_count, files [{name, size,
//                 sha256}]; other members are ignored, member order does not matter
//   body          the segments joined in the order their frames completed; a sequence of records
//                 (little-endian), nothing before, between or after them:
//                   name length (4) | name (UTF-8) | size (8) | content (size bytes)
//
// A FileStreamReceiver checks the joined body's length and digest against the announcement;
// materialize_stream writes the body's files into a folder and checks each file's digest. All errors
// are transport errors: WireFormat with the texts below, Io with the system's code.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "zvm_install/delivery/reassembly_budget.hpp"
#include "zvm_install/delivery/stream_body.hpp"
#include "zvm_install/foundation/crypto.hpp"
#include "zvm_install/groundwork.hpp"
#include "zvm_p2p/chunking.hpp"
#include "zvm_p2p/error.hpp"

namespace zvm::install {

inline constexpr std::uint8_t kFileStreamAnnounceMarker = 0xFB;
inline constexpr std::string_view kFileStreamSchema = "zvm.bulk.file-stream.v1";

// Announcements and frame metadata travel on the control channel, chunks on the chunk channel.
inline constexpr std::uint8_t kStreamControlChannel = 0;
inline constexpr std::uint8_t kStreamChunkChannel = 1;

// WireFormat texts.
inline constexpr std::string_view kFileStreamSchemaMismatch = "file stream schema mismatch";
inline constexpr std::string_view kFileStreamSizeMismatch = "file stream size mismatch";
inline constexpr std::string_view kFileStreamSha256Mismatch = "file stream sha256 mismatch";
inline constexpr std::string_view kEntrySha256Mismatch = "file stream entry sha256 mismatch";

struct FileStreamEntry {
    std::string name;
    std::uint64_t size = 0;  // carried, not checked
    std::string sha256;

    friend bool operator==(const FileStreamEntry&, const FileStreamEntry&) = default;
};

struct FileStreamAnnounce {
    std::string schema;
    std::string feature_id;
    std::string blob_id;
    std::string blob_class;
    std::string sha256;
    std::uint64_t total_bytes = 0;
    std::uint32_t segment_count = 0;
    std::vector<FileStreamEntry> files;

    // The announcement in `payload`, or nothing when the payload is empty, does not start with 0xFB,
    // or is not a JSON object with every member above of its exact type (the reason is not kept:
    // the caller then tries its other control formats). The schema is not checked here.
    [[nodiscard]] static std::optional<FileStreamAnnounce> from_control_payload(
        std::span<const std::uint8_t> payload);

    // 0xFB followed by the compact JSON object, members in the order above. Errors: the JSON writer's
    // text (a member that is not valid UTF-8).
    [[nodiscard]] Result<std::vector<std::uint8_t>> to_control_payload() const;

    friend bool operator==(const FileStreamAnnounce&, const FileStreamAnnounce&) = default;
};

// Where a collecting receiver puts the body instead of keeping it in memory: every segment, in
// completion order, as it completes. A sink keeps its own failures to itself and reports them when
// its owner finishes with it (landing); the stream goes on being received and checked meanwhile.
class StreamBodySink {
public:
    virtual ~StreamBodySink() = default;
    virtual void write(std::span<const std::uint8_t> segment) = 0;
};

// Gives the sink for an announced stream, null to keep its body in memory, or the error that refuses
// the announcement (the receiver then stays Idle and push returns it).
using StreamSinkFactory =
    std::function<p2p::P2PResult<std::unique_ptr<StreamBodySink>>(const FileStreamAnnounce&)>;

// A stream whose body matched its announcement: the body in memory, or (empty body) the sink that
// took it.
struct CompletedStream {
    FileStreamAnnounce announce;
    std::vector<std::uint8_t> body;
    std::unique_ptr<StreamBodySink> sink;
};

// Assembles one file stream at a time from the messages of a session.
//
// Idle (no announcement) -> Collecting (an announcement restarts collection: segments, partial
// frames and frame metadata are dropped) -> Idle again when the stream completes or fails its size
// or digest check. Segment frames that complete while Idle can never become part of a stream (the
// next announcement drops them), so only their number is kept. Only an announcement replaces the
// reassembler.
//
// While Collecting, each segment is appended to the body (or handed to the stream's sink) and fed
// to its digest as it completes, so the work is done while the peer is still sending and completion
// itself only compares.
//
// Memory is bounded. While Collecting, the body and the partial frames together may never exceed
// the announced "total_bytes" (the stream fails with kFileStreamSizeMismatch as soon as they do,
// since it can no longer match), and frame metadata is kept for at most as many frames as the
// announcement still expects (kMaxAnnouncedFrames at most; MAX_PARTIAL_FRAMES while Idle); further
// metadata records are ignored. With a budget, everything the receiver holds is booked against it,
// and a message that would take the budget over its ceiling fails the stream with MessageTooLarge.
// A failure leaves the receiver Idle with nothing held.
class FileStreamReceiver {
public:
    FileStreamReceiver() = default;
    // A receiver that books its memory against `budget` (which must outlive it) and asks `sinks`
    // where each announced stream's body goes.
    explicit FileStreamReceiver(ReassemblyBudget* budget, StreamSinkFactory sinks = {});

    // One received message. Returns the completed stream, nothing (incomplete, or ignored: another
    // channel, an unknown control payload, an announcement whose JSON does not parse), or:
    //   WireFormat kFileStreamSchemaMismatch   announcement with another schema (state unchanged)
    //   the chunk's WireFormat text            channel-1 payload that is not a chunk record
    //   WireFormat kFileStreamSizeMismatch     joined body length is not total_bytes
    //   WireFormat kFileStreamSha256Mismatch   body digest text is not the announced one (exact text,
    //                                          so upper-case digits never match)
    //   MessageTooLarge                        the budget cannot hold what the message adds
    //   the sink factory's error               announcement the factory refuses (the receiver Idle)
    [[nodiscard]] p2p::P2PResult<std::optional<CompletedStream>> push(std::uint8_t channel,
                                                                      std::span<const std::uint8_t> payload);

    [[nodiscard]] bool collecting() const noexcept { return announcement_.has_value(); }

    // After a push that failed: the announcement the failure concerns, moved out (the stream it
    // ended, the announcement it refused, or the stream still being collected); none when no stream
    // was announced. What the receiver's owner names the failure by.
    [[nodiscard]] std::optional<FileStreamAnnounce> take_announcement_of_failure() noexcept;
    // Segments completed since the announcement (while Idle: since the receiver was made).
    [[nodiscard]] std::size_t collected_segments() const noexcept { return collected_; }
    // Collecting: the stream's blob id, the body's bytes so far and the announced total.
    [[nodiscard]] std::string_view announced_blob_id() const noexcept {
        return announcement_ ? std::string_view(announcement_->blob_id) : std::string_view();
    }
    [[nodiscard]] std::uint64_t body_bytes() const noexcept { return body_bytes_; }
    [[nodiscard]] std::uint64_t announced_bytes() const noexcept {
        return announcement_ ? announcement_->total_bytes : 0;
    }

    // What the receiver holds now (the amount booked against its budget).
    [[nodiscard]] std::size_t held_bytes() const noexcept;

    // The most a body is reserved for up front, whatever total_bytes an announcement claims.
    static constexpr std::size_t kBodyReserveLimit = std::size_t{256} << 20;
    // The most frames whose metadata is kept at once while Collecting.
    static constexpr std::size_t kMaxAnnouncedFrames = 1024;

private:
    p2p::P2PResult<std::optional<CompletedStream>> push_control(std::span<const std::uint8_t> payload);
    p2p::P2PResult<std::optional<CompletedStream>> push_chunk(std::span<const std::uint8_t> payload);
    p2p::P2PResult<std::optional<CompletedStream>> complete();
    // Errors: the sink factory's (the receiver is left Idle).
    [[nodiscard]] p2p::P2PResult<void> start(FileStreamAnnounce announce);
    // Back to Idle: the stream's announcement, body, sink and digest are dropped.
    void end_stream() noexcept;
    // end_stream, and the partial frames and metadata go too: nothing is held.
    void give_up() noexcept;
    // give_up for a failure: the stream's announcement is kept for take_announcement_of_failure.
    void fail_stream() noexcept;
    // Books what is held now. Errors: MessageTooLarge (the stream is given up).
    [[nodiscard]] p2p::P2PResult<void> book();
    [[nodiscard]] std::size_t announced_frame_limit() const noexcept;

    ReassemblyBudget::Charge charge_;
    StreamSinkFactory sinks_;
    std::optional<FileStreamAnnounce> announcement_;
    std::optional<FileStreamAnnounce> failed_;  // set by the failing push, cleared by the next
    p2p::FrameReassembler reassembler_;
    std::uint32_t expected_segments_ = 0;
    std::size_t collected_ = 0;
    // Collecting: the body's length so far, the segments joined in completion order (or the sink
    // that takes them), and their digest so far.
    std::uint64_t body_bytes_ = 0;
    std::vector<std::uint8_t> body_;
    std::unique_ptr<StreamBodySink> sink_;
    std::optional<Sha256> digest_;
};

// --- Sending side ---------------------------------------------------------------------------------

// The largest segment one frame can carry: 65535 chunks of MAX_CHUNK_SIZE bytes.
inline constexpr std::size_t kMaxSegmentSize = std::size_t{0xFFFF} * p2p::MAX_CHUNK_SIZE;

// Cuts one segment frame into what a peer sends: the metadata record (control channel), then chunk
// records 0 .. total_chunks()-1 (chunk channel), each with at most MAX_CHUNK_SIZE payload bytes. An
// empty segment is one chunk with an empty payload. Borrows `segment`, which must outlive it and be
// at most kMaxSegmentSize bytes.
class SegmentChunker {
public:
    SegmentChunker(std::uint64_t frame_id, std::span<const std::uint8_t> segment) noexcept;

    [[nodiscard]] std::uint16_t total_chunks() const noexcept { return total_chunks_; }
    [[nodiscard]] std::array<std::uint8_t, p2p::FRAME_METADATA_SIZE> metadata() const noexcept;
    // Chunk record `index` into `out` (replacing its content; its capacity is reused).
    void chunk_record(std::uint16_t index, std::vector<std::uint8_t>& out) const;

private:
    std::uint64_t frame_id_;
    std::span<const std::uint8_t> segment_;
    std::uint16_t total_chunks_;
};

// The files the announcement lists, in order, against what `unpacker` wrote (finished without
// error): WireFormat kUnsafeName for a listed name that unpack_files would refuse (it could name a
// file outside the folder), Io when a listed file was not written and cannot be read from the
// folder (a listed file the body lacks), WireFormat kEntrySha256Mismatch when its digest text
// differs. Files the body holds but the list lacks are not checked; sizes are not compared.
[[nodiscard]] p2p::P2PResult<void> check_listed_files(const FileStreamAnnounce& announce,
                                                      const BodyUnpacker& unpacker);

// unpack_files, then the digest of every file the announcement lists, in order, as written (a
// listed file the body did not write is read from `destination`): WireFormat kUnsafeName for a listed name
// that unpack_files would refuse (it could name a file outside `destination`), Io when the file cannot be
// opened or read (a listed file the body lacks), WireFormat kEntrySha256Mismatch when its digest text
// differs. Files the body holds but the list lacks are written and not checked; sizes are not compared.
[[nodiscard]] p2p::P2PResult<std::vector<std::filesystem::path>> materialize_stream(
    const FileStreamAnnounce& announce, std::span<const std::uint8_t> body,
    const std::filesystem::path& destination);
// The same into a folder the caller made and holds open as `folder` (`destination` names it): the
// files are created relative to it, never through a link.
[[nodiscard]] p2p::P2PResult<std::vector<std::filesystem::path>> materialize_stream(
    const FileStreamAnnounce& announce, std::span<const std::uint8_t> body, UniqueFd folder,
    const std::filesystem::path& destination);

}  // namespace zvm::install
