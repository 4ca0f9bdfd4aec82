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
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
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

// A record's fixed fields: name length (4) and size (8).
inline constexpr std::size_t kFileRecordNameLengthSize = 4;
inline constexpr std::size_t kFileRecordSizeFieldSize = 8;

// WireFormat texts.
inline constexpr std::string_view kFileStreamSchemaMismatch = "file stream schema mismatch";
inline constexpr std::string_view kFileStreamSizeMismatch = "file stream size mismatch";
inline constexpr std::string_view kFileStreamSha256Mismatch = "file stream sha256 mismatch";
inline constexpr std::string_view kTruncatedNameLength = "truncated file stream name length";
inline constexpr std::string_view kTruncatedName = "truncated file stream name";
inline constexpr std::string_view kNameNotUtf8 = "file stream name is not utf8";
inline constexpr std::string_view kTruncatedBody = "truncated file stream body";
inline constexpr std::string_view kUnsafeName = "unsafe file stream name";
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

// A stream whose body matched its announcement.
struct CompletedStream {
    FileStreamAnnounce announce;
    std::vector<std::uint8_t> body;
};

// Assembles one file stream at a time from the messages of a session.
//
// Idle (no announcement) -> Collecting (an announcement restarts collection: segments, partial
// frames and frame metadata are dropped) -> Idle again when the stream completes or fails its size
// or digest check. Segment frames that complete while Idle can never become part of a stream (the
// next announcement drops them), so only their number is kept. Only an announcement replaces the
// reassembler.
//
// While Collecting, each segment is appended to the body and fed to its digest as it completes, so
// the work is done while the peer is still sending and completion itself only compares.
class FileStreamReceiver {
public:
    FileStreamReceiver() = default;

    // One received message. Returns the completed stream, nothing (incomplete, or ignored: another
    // channel, an unknown control payload, an announcement whose JSON does not parse), or:
    //   WireFormat kFileStreamSchemaMismatch   announcement with another schema (state unchanged)
    //   the chunk's WireFormat text            channel-1 payload that is not a chunk record
    //   WireFormat kFileStreamSizeMismatch     joined body length is not total_bytes
    //   WireFormat kFileStreamSha256Mismatch   body digest text is not the announced one (exact text,
    //                                          so upper-case digits never match)
    [[nodiscard]] p2p::P2PResult<std::optional<CompletedStream>> push(std::uint8_t channel,
                                                                      std::span<const std::uint8_t> payload);

    [[nodiscard]] bool collecting() const noexcept { return announcement_.has_value(); }
    // Segments completed since the announcement (while Idle: since the receiver was made).
    [[nodiscard]] std::size_t collected_segments() const noexcept { return collected_; }

    // The most a body is reserved for up front, whatever total_bytes an announcement claims.
    static constexpr std::size_t kBodyReserveLimit = std::size_t{256} << 20;

private:
    p2p::P2PResult<std::optional<CompletedStream>> push_control(std::span<const std::uint8_t> payload);
    p2p::P2PResult<std::optional<CompletedStream>> push_chunk(std::span<const std::uint8_t> payload);
    p2p::P2PResult<std::optional<CompletedStream>> complete();

    std::optional<FileStreamAnnounce> announcement_;
    p2p::FrameReassembler reassembler_;
    std::uint32_t expected_segments_ = 0;
    std::size_t collected_ = 0;
    // Collecting: the segments joined in completion order, and their digest so far.
    std::vector<std::uint8_t> body_;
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

// Appends one body record (the sender's side of the body format). The vector grows geometrically;
// reserve the whole body first when its size is known.
void append_file_record(std::vector<std::uint8_t>& body, std::string_view name,
                        std::span<const std::uint8_t> content);

// Writes the files of `body` into `destination` (created with missing parents, default permissions),
// each created or truncated, written in full and flushed before the next record is read. Returns the
// paths written, in body order. Records are checked in this order, each failure WireFormat:
// kTruncatedNameLength, kTruncatedName (name and size field do not fit), kNameNotUtf8,
// kTruncatedBody (content does not fit), kUnsafeName (empty, "..", or containing "/", "\\" or a NUL
// byte). Io for folder creation, open, write and flush. Files written before an error stay on disk;
// a later record with an earlier record's name overwrites its file.
[[nodiscard]] p2p::P2PResult<std::vector<std::filesystem::path>> unpack_files(
    std::span<const std::uint8_t> body, const std::filesystem::path& destination);

// unpack_files, then the digest of every file the announcement lists, in order, read back from
// `destination`: WireFormat kUnsafeName for a listed name that unpack_files would refuse (it could
// name a file outside `destination`), Io when the file cannot be opened or read (a listed file the
// body lacks), WireFormat kEntrySha256Mismatch when its digest text differs. Files the body holds but the
// list lacks are written and not checked; sizes are not compared.
[[nodiscard]] p2p::P2PResult<std::vector<std::filesystem::path>> materialize_stream(
    const FileStreamAnnounce& announce, std::span<const std::uint8_t> body,
    const std::filesystem::path& destination);

}  // namespace zvm::install
