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

// The record's form:
//   kMagic "\n"
//   inode " " prefix length " " length after the insertion " " digest of the bytes after the prefix "\n"
//   the tail's bytes
//   digest of everything above "\n"
// Numbers are decimal, digests SHA-256 in lower-case hexadecimal.
constexpr std::string_view kMagic = "zvm.in-place-append.undo.v1";
// A record holds the tail, which for the files appended to here is a few lines; this only keeps a
// planted huge file from being read whole.
constexpr std::size_t kRecordLimit = std::size_t{64} << 20;

struct UndoRecord {
    std::uint64_t inode = 0;
    std::uint64_t prefix_size = 0;
    std::uint64_t new_size = 0;
    std::string_view new_digest_hex;  // of the bytes from the prefix's end to new_size
    std::string_view tail;
};

void append_number(std::string& out, std::uint64_t value) {
    char digits[20];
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
                   std::string_view tail) {
    out.clear();
    out.append(kMagic).push_back('\n');
    append_number(out, inode);
    out.push_back(' ');
    append_number(out, prefix_size);
    out.push_back(' ');
    append_number(out, prefix_size + moved.size());
    out.push_back(' ');
    append_digest_hex(out, byte_view(moved));
    out.push_back('\n');
    out.append(tail);
    append_digest_hex(out, byte_view(out));
    out.push_back('\n');
}

std::optional<std::uint64_t> take_number(std::string_view& text, char end) {
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || ptr == text.data() + text.size() || *ptr != end) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(ptr - text.data()) + 1);
    return value;
}

// The record in `bytes`, or nothing when it is not one whole record (a crash while it was written).
std::optional<UndoRecord> decode_record(std::string_view bytes) {
    if (bytes.size() < kSha256HexSize + 1 || bytes.back() != '\n') return std::nullopt;
    std::string_view body = bytes.substr(0, bytes.size() - kSha256HexSize - 1);
    if (sha256_hex(body) != bytes.substr(body.size(), kSha256HexSize)) return std::nullopt;
    if (!body.starts_with(kMagic) || body.size() == kMagic.size() || body[kMagic.size()] != '\n') return std::nullopt;
    body.remove_prefix(kMagic.size() + 1);
    UndoRecord record;
    const auto inode = take_number(body, ' ');
    const auto prefix_size = take_number(body, ' ');
    const auto new_size = take_number(body, ' ');
    if (!inode || !prefix_size || !new_size || body.size() < kSha256HexSize + 1 || body[kSha256HexSize] != '\n') {
        return std::nullopt;
    }
    record.inode = *inode;
    record.prefix_size = *prefix_size;
    record.new_size = *new_size;
    record.new_digest_hex = body.substr(0, kSha256HexSize);
    record.tail = body.substr(kSha256HexSize + 1);
    if (record.new_size < record.prefix_size + record.tail.size()) return std::nullopt;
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

Result<void> settle_in_place_append(const fs::path& path) {
    auto record_fd = open_record(undo_record_path(path), O_RDWR);
    if (!record_fd) return {};  // no record, or not one this code made
    std::string bytes;
    if (!TRY(read_to_end(record_fd->get(), bytes, 4096, kRecordLimit))) return empty_durably(record_fd->get());
    if (bytes.empty()) return {};
    const std::optional<UndoRecord> record = decode_record(bytes);
    // A record that is not whole was being written when a crash came, before the file was touched.
    if (!record) return empty_durably(record_fd->get());

    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino != record->inode) {
        // The file was removed or replaced since: the record is not about the file there now.
        return empty_durably(record_fd->get());
    }
    const UniqueFd file = TRY(open_record(path, O_RDWR));
    if (::fstat(file.get(), &st) != 0) return fail_errno();
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (st.st_ino == record->inode && size >= record->prefix_size &&
        !TRY(insertion_completed(file.get(), size, *record))) {
        TRY(undo_insertion(file.get(), record->prefix_size, record->tail));
    }
    // A file shorter than the prefix was not left by an insertion, which only makes a file longer;
    // it is left as it is.
    return empty_durably(record_fd->get());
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
                            std::string_view tail) {
    std::string moved(inserted);
    moved.append(tail);
    std::string record;
    encode_record(record, inode, prefix_size, moved, tail);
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
    return InPlaceAppender(std::move(file), std::move(record), static_cast<std::uint64_t>(st.st_ino), prefix_size,
                           std::move(tail));
}

InPlaceAppender::InPlaceAppender(UniqueFd file, UniqueFd record, std::uint64_t inode, std::uint64_t prefix_size,
                                 std::string tail)
    : file_(std::move(file)),
      record_(std::move(record)),
      inode_(inode),
      prefix_size_(prefix_size),
      tail_(std::move(tail)) {}

Result<FileStamp> InPlaceAppender::insert(std::string_view inserted) {
    moved_.assign(inserted);
    moved_.append(tail_);
    encode_record(record_bytes_, inode_, prefix_size_, moved_, tail_);
    // The record is read to its end, so nothing of a longer earlier one may stay behind it.
    if (!record_empty_ && ::ftruncate(record_.get(), 0) != 0) return fail_errno();
    record_empty_ = false;
    TRY(write_all_at(record_.get(), byte_view(record_bytes_), 0));
    TRY(sys_fsync(record_.get()));

    auto written = write_all_at(file_.get(), byte_view(moved_), prefix_size_);
    if (written) written = sys_fsync(file_.get());
    if (!written) {
        if (undo_insertion(file_.get(), prefix_size_, tail_)) record_empty_ = ::ftruncate(record_.get(), 0) == 0;
        return std::unexpected(std::move(written.error()));
    }
    // Not flushed: should the emptied record come back after a crash, it describes this insertion,
    // which settling finds completed.
    record_empty_ = ::ftruncate(record_.get(), 0) == 0;
    prefix_size_ += inserted.size();
    struct stat st {};
    if (::fstat(file_.get(), &st) != 0) return fail_errno();
    return stamp_of(st);
}

}  // namespace zvm::base
