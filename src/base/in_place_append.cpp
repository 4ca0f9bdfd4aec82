#include "base/in_place_append.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <optional>
#include <utility>

#include "base/bytes.hpp"
#include "base/hex.hpp"
#include "base/record_read.hpp"
#include "base/sha256.hpp"

namespace zvm::base {
namespace {

namespace fs = std::filesystem;

// The undo record's form:
//   kMagic "\n"
//   inode " " prefix length " " length after the insertion " " digest of the bytes after the prefix "\n"
//   the tail's bytes
//   digest of everything above "\n"
// and, for an insertion with a note:
//   kNotedMagic "\n"
//   inode " " prefix length " " length after the insertion " " digest " " the note's length "\n"
//   the note's bytes, the tail's bytes
//   digest of everything above "\n"
// A recorded point:
//   kPointMagic "\n"
//   device " " inode " " size " " modification time in nanoseconds " " offset of the next insertion "\n"
//   digest of everything above "\n"
// Numbers are decimal (the time may be negative), digests SHA-256 in lower-case hexadecimal.
constexpr std::string_view kMagic = "zvm.in-place-append.undo.v1";
constexpr std::string_view kNotedMagic = "zvm.in-place-append.undo.v2";
constexpr std::string_view kPointMagic = "zvm.in-place-append.point.v1";
// A record holds the tail, which for the files appended to here is a few lines; this only keeps a
// planted huge file from being read whole.
constexpr std::size_t kRecordLimit = std::size_t{64} << 20;
// A point record is one short line and a digest.
constexpr std::size_t kPointRecordLimit = 512;

struct UndoRecord {
    std::uint64_t inode = 0;
    std::uint64_t prefix_size = 0;
    std::uint64_t new_size = 0;
    std::string_view new_digest_hex;  // of the bytes from the prefix's end to new_size
    std::string_view note;
    std::string_view tail;
};

// What a record holds: an insertion to settle, or the point a commit left.
struct DecodedRecord {
    std::optional<UndoRecord> undo;
    std::optional<InsertionPoint> point;
};

template <class Number>
void append_number(std::string& out, Number value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

void append_digest_hex(std::string& out, std::span<const std::uint8_t> bytes) {
    const auto digest = sha256(bytes);
    const std::size_t at = out.size();
    out.resize(at + kSha256HexSize);
    hex_encode_to(digest, out.data() + at);
}

void encode_record(std::string& out, std::uint64_t inode, std::uint64_t prefix_size, std::string_view moved,
                   std::string_view tail, std::string_view note) {
    out.clear();
    out.append(note.empty() ? kMagic : kNotedMagic).push_back('\n');
    append_number(out, inode);
    out.push_back(' ');
    append_number(out, prefix_size);
    out.push_back(' ');
    append_number(out, prefix_size + moved.size());
    out.push_back(' ');
    append_digest_hex(out, byte_view(moved));
    if (!note.empty()) {
        out.push_back(' ');
        append_number(out, note.size());
    }
    out.push_back('\n');
    out.append(note);
    out.append(tail);
    append_digest_hex(out, byte_view(out));
    out.push_back('\n');
}

void encode_point(std::string& out, const FileStamp& stamp, std::uint64_t prefix_size) {
    out.clear();
    out.append(kPointMagic).push_back('\n');
    append_number(out, stamp.device);
    out.push_back(' ');
    append_number(out, stamp.inode);
    out.push_back(' ');
    append_number(out, stamp.size);
    out.push_back(' ');
    append_number(out, stamp.modified_ns);
    out.push_back(' ');
    append_number(out, prefix_size);
    out.push_back('\n');
    append_digest_hex(out, byte_view(out));
    out.push_back('\n');
}

template <class Number>
std::optional<Number> take_number(std::string_view& text, char end) {
    Number value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || ptr == text.data() + text.size() || *ptr != end) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(ptr - text.data()) + 1);
    return value;
}

std::optional<InsertionPoint> decode_point(std::string_view body) {
    const auto device = take_number<std::uint64_t>(body, ' ');
    const auto inode = take_number<std::uint64_t>(body, ' ');
    const auto size = take_number<std::uint64_t>(body, ' ');
    const auto modified_ns = take_number<std::int64_t>(body, ' ');
    const auto prefix_size = take_number<std::uint64_t>(body, '\n');
    if (!device || !inode || !size || !modified_ns || !prefix_size || !body.empty() || *prefix_size > *size) {
        return std::nullopt;
    }
    return InsertionPoint{
        .stamp = {.device = *device, .inode = *inode, .size = *size, .modified_ns = *modified_ns},
        .prefix_size = *prefix_size};
}

std::optional<UndoRecord> decode_undo(std::string_view body, bool noted) {
    UndoRecord record;
    const auto inode = take_number<std::uint64_t>(body, ' ');
    const auto prefix_size = take_number<std::uint64_t>(body, ' ');
    const auto new_size = take_number<std::uint64_t>(body, ' ');
    if (!inode || !prefix_size || !new_size || body.size() < kSha256HexSize + 1) return std::nullopt;
    record.new_digest_hex = body.substr(0, kSha256HexSize);
    body.remove_prefix(kSha256HexSize);
    std::uint64_t note_size = 0;
    if (noted) {
        if (body.front() != ' ') return std::nullopt;
        body.remove_prefix(1);
        const auto size = take_number<std::uint64_t>(body, '\n');
        if (!size || *size > body.size()) return std::nullopt;
        note_size = *size;
    } else {
        if (body.front() != '\n') return std::nullopt;
        body.remove_prefix(1);
    }
    record.inode = *inode;
    record.prefix_size = *prefix_size;
    record.new_size = *new_size;
    record.note = body.substr(0, note_size);
    record.tail = body.substr(note_size);
    if (record.new_size < record.prefix_size + record.tail.size()) return std::nullopt;
    return record;
}

// The record in `bytes`, or nothing when it is not one whole record (a crash while it was written).
std::optional<DecodedRecord> decode_record(std::string_view bytes) {
    if (bytes.size() < kSha256HexSize + 1 || bytes.back() != '\n') return std::nullopt;
    std::string_view body = bytes.substr(0, bytes.size() - kSha256HexSize - 1);
    if (sha256_hex(body) != bytes.substr(body.size(), kSha256HexSize)) return std::nullopt;
    const std::size_t line_end = body.find('\n');
    if (line_end == std::string_view::npos) return std::nullopt;
    const std::string_view magic = body.substr(0, line_end);
    body.remove_prefix(line_end + 1);
    DecodedRecord record;
    if (magic == kPointMagic) {
        record.point = decode_point(body);
        if (!record.point) return std::nullopt;
    } else if (magic == kMagic || magic == kNotedMagic) {
        record.undo = decode_undo(body, magic == kNotedMagic);
        if (!record.undo) return std::nullopt;
    } else {
        return std::nullopt;
    }
    return record;
}

Result<void> empty_durably(int record) {
    if (::ftruncate(record, 0) != 0) return fail_errno();
    return sys_fsync(record);
}

// Whether the file's bytes from the prefix on are the completed insertion's.
Result<bool> insertion_completed(int file, std::uint64_t size, const UndoRecord& record) {
    if (size != record.new_size) return false;
    std::string after_prefix(record.new_size - record.prefix_size, '\0');
    const auto buffer = std::span(reinterpret_cast<std::uint8_t*>(after_prefix.data()), after_prefix.size());
    const std::size_t n = TRY(sys_pread(file, buffer, record.prefix_size));
    if (n != after_prefix.size()) return false;
    return sha256_hex(after_prefix) == record.new_digest_hex;
}

// Puts the tail back behind the prefix and cuts the file to its length before the insertion. Doing
// it again gives the same bytes, so a crash during it is settled by the next settle.
Result<void> undo_insertion(int file, std::uint64_t prefix_size, std::string_view tail) {
    TRY(write_all_at(file, byte_view(tail), prefix_size));
    if (::ftruncate(file, static_cast<off_t>(prefix_size + tail.size())) != 0) return fail_errno();
    return sys_fsync(file);
}

Result<UniqueFd> open_or_create_record(const fs::path& path) {
    if (entry_exists(path)) return open_record(path, O_RDWR);
    UniqueFd record = TRY(sys_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, kPrivateFileMode));
    TRY(sys_fchmod(record.get(), kPrivateFileMode));
    // The name must be durable before the file it protects is written in place.
    TRY(sync_directory(path.parent_path()));
    return record;
}

}  // namespace

fs::path undo_record_path(const fs::path& path) {
    fs::path record = path;
    record += kUndoRecordEnding;
    return record;
}

Result<void> settle_in_place_append(const fs::path& path, const KeepInsertion& keep) {
    auto record_fd = open_record(undo_record_path(path), O_RDWR);
    if (!record_fd) return {};  // no record, or not one this code made
    std::string bytes;
    if (!TRY(read_to_end(record_fd->get(), bytes, 4096, kRecordLimit)))
        return empty_durably(record_fd->get());
    if (bytes.empty()) return {};
    const std::optional<DecodedRecord> decoded = decode_record(bytes);
    // A record that is not whole was being written when a crash came, before the file was touched.
    if (!decoded) return empty_durably(record_fd->get());
    if (decoded->point) return {};  // a completed insertion's point: nothing to settle
    const UndoRecord& record = *decoded->undo;

    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino != record.inode) {
        // The file was removed or replaced since: the record is not about the file there now.
        return empty_durably(record_fd->get());
    }
    const UniqueFd file = TRY(open_record(path, O_RDWR));
    if (::fstat(file.get(), &st) != 0) return fail_errno();
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (st.st_ino == record.inode && size >= record.prefix_size) {
        const bool completed = TRY(insertion_completed(file.get(), size, record));
        const bool kept = completed && (record.note.empty() || !keep || keep(record.note));
        if (!kept) TRY(undo_insertion(file.get(), record.prefix_size, record.tail));
    }
    // A file shorter than the prefix was not left by an insertion, which only makes a file longer;
    // it is left as it is.
    return empty_durably(record_fd->get());
}

std::optional<InsertionPoint> recorded_insertion_point(const fs::path& path) {
    auto record_fd = open_record(undo_record_path(path));
    if (!record_fd) return std::nullopt;
    std::string bytes;
    const auto whole = read_to_end(record_fd->get(), bytes, kPointRecordLimit, kPointRecordLimit);
    if (!whole || !*whole) return std::nullopt;
    const std::optional<DecodedRecord> decoded = decode_record(bytes);
    if (!decoded || !decoded->point) return std::nullopt;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || stamp_of(st) != decoded->point->stamp) {
        return std::nullopt;
    }
    return decoded->point;
}

Result<void> discard_undo_record(const fs::path& path) {
    auto record = open_record(undo_record_path(path), O_RDWR);
    if (!record) return {};
    struct stat st {};
    if (::fstat(record->get(), &st) != 0) return fail_errno();
    if (st.st_size == 0) return sys_fsync(record->get());  // its emptying may not be durable yet
    return empty_durably(record->get());
}

std::string undo_record_for(std::uint64_t inode, std::uint64_t prefix_size, std::string_view inserted,
                            std::string_view tail, std::string_view note) {
    std::string moved(inserted);
    moved.append(tail);
    std::string record;
    encode_record(record, inode, prefix_size, moved, tail, note);
    return record;
}

Result<InPlaceAppender> InPlaceAppender::open(const fs::path& path, const FileStamp& expected,
                                              std::uint64_t prefix_size, std::string tail) {
    UniqueFd file = TRY(open_record(path, O_RDWR));
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return fail_errno();
    if (stamp_of(st) != expected || static_cast<std::uint64_t>(st.st_size) != prefix_size + tail.size()) {
        return fail(std::string(kFileChanged));
    }
    UniqueFd record = TRY(open_or_create_record(undo_record_path(path)));
    return InPlaceAppender(std::move(file), std::move(record), static_cast<std::uint64_t>(st.st_ino),
                           prefix_size, std::move(tail));
}

InPlaceAppender::InPlaceAppender(UniqueFd file, UniqueFd record, std::uint64_t inode,
                                 std::uint64_t prefix_size, std::string tail)
    : file_(std::move(file)),
      record_(std::move(record)),
      inode_(inode),
      prefix_size_(prefix_size),
      tail_(std::move(tail)) {}

Result<FileStamp> InPlaceAppender::insert(std::string_view inserted) {
    TRY(insert_pending(inserted, {}));
    return commit();
}

Result<void> InPlaceAppender::insert_pending(std::string_view inserted, std::string_view note) {
    pending_.reset();
    moved_.assign(inserted);
    moved_.append(tail_);
    encode_record(record_bytes_, inode_, prefix_size_, moved_, tail_, note);
    // The record is read to its end, so nothing of a longer earlier one may stay behind it.
    if (!record_empty_ && ::ftruncate(record_.get(), 0) != 0) return fail_errno();
    record_empty_ = false;
    TRY(write_all_at(record_.get(), byte_view(record_bytes_), 0));
    TRY(sys_fsync(record_.get()));

    auto written = write_all_at(file_.get(), byte_view(moved_), prefix_size_);
    if (written) written = sys_fsync(file_.get());
    if (!written) {
        if (undo_insertion(file_.get(), prefix_size_, tail_)) {
            record_empty_ = ::ftruncate(record_.get(), 0) == 0;
        } else {
            intact_ = false;
        }
        return std::unexpected(std::move(written.error()));
    }
    pending_ = inserted.size();
    return {};
}

Result<FileStamp> InPlaceAppender::commit(Point point, std::size_t to_tail) {
    if (!pending_ || to_tail > *pending_) return fail(std::string(kNoInsertionPending));
    const std::size_t kept = *pending_ - to_tail;
    pending_.reset();
    tail_.insert(0, moved_, kept, to_tail);
    prefix_size_ += kept;
    // Not flushed: should the undo record come back after a crash, it describes this insertion,
    // which settling finds completed.
    return finish(point);
}

Result<FileStamp> InPlaceAppender::abort(Point point) {
    if (!pending_) return fail(std::string(kNoInsertionPending));
    if (auto undone = undo_insertion(file_.get(), prefix_size_, tail_); !undone) {
        intact_ = false;
        return std::unexpected(std::move(undone).error());
    }
    pending_.reset();
    TRY(empty_durably(record_.get()));
    record_empty_ = true;
    return finish(point);
}

Result<FileStamp> InPlaceAppender::finish(Point point) {
    struct stat st {};
    if (::fstat(file_.get(), &st) != 0) return fail_errno();
    const FileStamp stamp = stamp_of(st);
    if (point == Point::record) {
        encode_point(record_bytes_, stamp, prefix_size_);
        record_empty_ = false;
        // Written over what was there, then cut: a crash in between leaves a record that is not
        // whole, which settling drops.
        if (write_all_at(record_.get(), byte_view(record_bytes_), 0)) {
            (void)::ftruncate(record_.get(), static_cast<off_t>(record_bytes_.size()));
        }
    } else if (!record_empty_) {
        record_empty_ = ::ftruncate(record_.get(), 0) == 0;
    }
    return stamp;
}

}  // namespace zvm::base
