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

void append_le(std::vector<std::uint8_t>& out, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A name that stays a single entry inside the destination folder. "." passes here and fails when
// it is opened as a file. A NUL byte would cut the name short at the system call, so the file
// written would not be the one named.
bool is_safe_name(std::string_view name) noexcept {
    return !name.empty() && name != ".." && name.find_first_of(std::string_view("/\\\0", 3)) == name.npos;
}

P2PResult<void> write_file(const fs::path& path, std::span<const std::uint8_t> content) {
    int raw;
    do {
        raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return io_failure();
    UniqueFd fd(raw);
    while (!content.empty()) {
        const ssize_t n = ::write(fd.get(), content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return io_failure();
        }
        content = content.subspan(static_cast<std::size_t>(n));
    }
    if (::fsync(fd.get()) != 0) return io_failure();
    if (::close(fd.release()) != 0 && errno != EINTR) return io_failure();
    return {};
}

// The file's SHA-256 text, read in blocks of kFileDigestBufferSize bytes through `buffer`.
P2PResult<std::string> file_digest(const fs::path& path, std::span<std::uint8_t> buffer) {
    int raw;
    do {
        raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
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
        hasher.update(buffer.first(static_cast<std::size_t>(n)));
    }
    return hasher.finish_hex();
}

}  // namespace

// --- announcement --------------------------------------------------------------------------------

std::optional<FileStreamAnnounce> FileStreamAnnounce::from_control_payload(
    std::span<const std::uint8_t> payload) {
    if (payload.empty() || payload[0] != kFileStreamAnnounceMarker) return std::nullopt;
    auto announce = read_announce(text_view(payload.subspan(1)));
    if (!announce) return std::nullopt;
    return std::move(*announce);
}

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

P2PResult<std::optional<CompletedStream>> FileStreamReceiver::push(std::uint8_t channel,
                                                                   std::span<const std::uint8_t> payload) {
    if (channel == kStreamControlChannel) return push_control(payload);
    if (channel == kStreamChunkChannel) return push_chunk(payload);
    return std::nullopt;
}

P2PResult<std::optional<CompletedStream>> FileStreamReceiver::push_control(
    std::span<const std::uint8_t> payload) {
    if (auto announce = FileStreamAnnounce::from_control_payload(payload)) {
        if (announce->schema != kFileStreamSchema) return wire(kFileStreamSchemaMismatch);
        expected_segments_ = announce->segment_count;
        collected_ = 0;
        body_ = {};
        // A single segment becomes the body as it is; several are joined into one reservation.
        if (announce->segment_count > 1) {
            body_.reserve(
                static_cast<std::size_t>(std::min<std::uint64_t>(announce->total_bytes, kBodyReserveLimit)));
        }
        digest_.emplace();
        reassembler_ = p2p::FrameReassembler();
        announcement_ = std::move(*announce);
        return std::nullopt;
    }
    if (const auto metadata = p2p::FrameMetadata::from_control_payload(payload)) {
        reassembler_.register_frame(*metadata);
    }
    return std::nullopt;
}

P2PResult<std::optional<CompletedStream>> FileStreamReceiver::push_chunk(
    std::span<const std::uint8_t> payload) {
    auto chunk = p2p::FrameChunk::deserialize(payload);
    if (!chunk) return std::unexpected(std::move(chunk).error());
    auto frame = reassembler_.add_chunk(std::move(*chunk));
    if (!frame) return std::nullopt;
    ++collected_;
    if (!announcement_) return std::nullopt;
    digest_->update(*frame);
    if (body_.empty() && body_.capacity() == 0) {
        body_ = std::move(*frame);
    } else {
        body_.insert(body_.end(), frame->begin(), frame->end());
    }
    if (expected_segments_ == 0 || expected_segments_ > collected_) return std::nullopt;
    return complete();
}

P2PResult<std::optional<CompletedStream>> FileStreamReceiver::complete() {
    CompletedStream stream{std::move(*announcement_), std::exchange(body_, {})};
    announcement_.reset();
    collected_ = 0;
    const std::string digest = digest_->finish_hex();
    digest_.reset();
    if (stream.body.size() != stream.announce.total_bytes) return wire(kFileStreamSizeMismatch);
    if (digest != stream.announce.sha256) return wire(kFileStreamSha256Mismatch);
    return stream;
}

// --- sending side --------------------------------------------------------------------------------

SegmentChunker::SegmentChunker(std::uint64_t frame_id, std::span<const std::uint8_t> segment) noexcept
    : frame_id_(frame_id),
      segment_(segment),
      total_chunks_(static_cast<std::uint16_t>(
          segment.empty() ? 1 : (segment.size() + p2p::MAX_CHUNK_SIZE - 1) / p2p::MAX_CHUNK_SIZE)) {}

std::array<std::uint8_t, p2p::FRAME_METADATA_SIZE> SegmentChunker::metadata() const noexcept {
    const p2p::FrameMetadata metadata{.frame_id = frame_id_,
                                      .total_chunks = total_chunks_,
                                      .total_size = static_cast<std::uint32_t>(segment_.size())};
    return metadata.to_control_payload();
}

void SegmentChunker::chunk_record(std::uint16_t index, std::vector<std::uint8_t>& out) const {
    const std::size_t start = std::size_t{index} * p2p::MAX_CHUNK_SIZE;
    const auto payload = segment_.subspan(start, std::min(p2p::MAX_CHUNK_SIZE, segment_.size() - start));
    p2p::write_chunk_record(frame_id_, index, total_chunks_, payload, out);
}

// --- body ----------------------------------------------------------------------------------------

void append_file_record(std::vector<std::uint8_t>& body, std::string_view name,
                        std::span<const std::uint8_t> content) {
    append_le(body, name.size(), kFileRecordNameLengthSize);
    body.insert(body.end(), name.begin(), name.end());
    append_le(body, content.size(), kFileRecordSizeFieldSize);
    body.insert(body.end(), content.begin(), content.end());
}

P2PResult<std::vector<fs::path>> unpack_files(std::span<const std::uint8_t> body,
                                              const fs::path& destination) {
    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec) return std::unexpected(P2PError::io(ec));

    std::vector<fs::path> written;
    std::size_t at = 0;
    while (at < body.size()) {
        std::size_t left = body.size() - at;
        if (left < kFileRecordNameLengthSize) return wire(kTruncatedNameLength);
        const std::size_t name_length = p2p::bytes::load_le<std::uint32_t>(body.data() + at);
        at += kFileRecordNameLengthSize;
        left -= kFileRecordNameLengthSize;
        if (name_length > left || left - name_length < kFileRecordSizeFieldSize) return wire(kTruncatedName);
        const std::string_view name = text_view(body.subspan(at, name_length));
        if (!is_valid_utf8(name)) return wire(kNameNotUtf8);
        at += name_length;
        const std::uint64_t size = p2p::bytes::load_le<std::uint64_t>(body.data() + at);
        at += kFileRecordSizeFieldSize;
        if (size > body.size() - at) return wire(kTruncatedBody);
        if (!is_safe_name(name)) return wire(kUnsafeName);

        fs::path path = destination / name;
        const auto content = body.subspan(at, static_cast<std::size_t>(size));
        if (auto done = write_file(path, content); !done) return std::unexpected(std::move(done).error());
        written.push_back(std::move(path));
        at += static_cast<std::size_t>(size);
    }
    return written;
}

P2PResult<std::vector<fs::path>> materialize_stream(const FileStreamAnnounce& announce,
                                                    std::span<const std::uint8_t> body,
                                                    const fs::path& destination) {
    auto written = unpack_files(body, destination);
    if (!written) return written;
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kFileDigestBufferSize);
    for (const FileStreamEntry& entry : announce.files) {
        // The listed names come from the peer as well: one that could leave the folder ("/etc/x",
        // "../x") is refused before anything is opened.
        if (!is_safe_name(entry.name)) return wire(kUnsafeName);
        auto digest = file_digest(destination / entry.name, std::span(buffer.get(), kFileDigestBufferSize));
        if (!digest) return std::unexpected(std::move(digest).error());
        if (*digest != entry.sha256) return wire(kEntrySha256Mismatch);
    }
    return written;
}

}  // namespace zvm::install
