// The body of a bootstrap file stream: a sequence of file records (little-endian), nothing before,
// between or after them:
//
//   name length (4) | name (UTF-8) | size (8) | content (size bytes)
//
// append_file_record writes one (the sender's side); BodyUnpacker writes the files of a body into a
// folder while the body arrives; unpack_files does so for a whole body at hand.
//
// BodyUnpacker takes the body piece by piece, with the checks, errors and order of unpack_files.
// The body's length must be known up front (for a stream: the announced "total_bytes"; a body of
// another length never lands, its receiver refuses it first), so whether a record fits is decided
// as soon as its header has been read, exactly as if the whole body were at hand.
//
// Files are created 0600 in a folder set to 0700, whatever the file-creation mask. The folder is
// opened once and every file is created relative to that descriptor, new (O_EXCL) and never through
// a link (O_NOFOLLOW): an entry found under a file's name is removed first (a folder there fails
// the file), so nothing planted in the folder can redirect a write. Each file's
// SHA-256 is computed as it is written, so nothing is read back. With Flush::at_finish the files
// are flushed to stable storage by finish() (their writeback started as each was closed), not one
// by one as they are written. After the first error nothing more is written and the error is kept
// for finish(); files written before it stay on disk, and a later record with an earlier record's
// name overwrites its file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/os_error.hpp"
#include "base/sha256.hpp"
#include "zvm_install/groundwork.hpp"
#include "zvm_p2p/error.hpp"

namespace zvm::install {

// A record's fixed fields: name length (4) and size (8).
inline constexpr std::size_t kFileRecordNameLengthSize = 4;
inline constexpr std::size_t kFileRecordSizeFieldSize = 8;

// WireFormat texts.
inline constexpr std::string_view kTruncatedNameLength = "truncated file stream name length";
inline constexpr std::string_view kTruncatedName = "truncated file stream name";
inline constexpr std::string_view kNameNotUtf8 = "file stream name is not utf8";
inline constexpr std::string_view kTruncatedBody = "truncated file stream body";
inline constexpr std::string_view kUnsafeName = "unsafe file stream name";

// A name that stays a single entry inside the destination folder: not empty, not "..", without
// "/", "\\" or a NUL byte (which would cut the name short at the system call). "." passes here and
// fails when it is opened as a file.
[[nodiscard]] bool is_safe_file_name(std::string_view name) noexcept;

// Appends one body record. The vector grows geometrically; reserve the whole body first when its
// size is known.
void append_file_record(std::vector<std::uint8_t>& body, std::string_view name,
                        std::span<const std::uint8_t> content);

class BodyUnpacker {
public:
    enum class Flush { each_file, at_finish };

    BodyUnpacker(std::filesystem::path destination, std::uint64_t total, Flush flush);
    // The same for a folder the caller made and holds open as `folder`; `destination` names it (in
    // the paths finish() returns).
    BodyUnpacker(UniqueFd folder, std::filesystem::path destination, std::uint64_t total, Flush flush);

    // Creates the destination folder (with missing parents, each 0700) unless the caller handed it
    // over, opens it (a link there is refused) and sets it to 0700. Call it first; an unpacker that
    // failed to open keeps the error and writes nothing. Errors: Io.
    [[nodiscard]] p2p::P2PResult<void> open();

    // The next bytes of the body.
    void feed(std::span<const std::uint8_t> bytes);

    // After the last bytes: the paths written, in body order, or the first error (WireFormat with
    // the texts of unpack_files, Io). Flushes what Flush::at_finish left to flush.
    [[nodiscard]] p2p::P2PResult<std::vector<std::filesystem::path>> finish();

    // The digest text of the content last written under `name`, or null when no file of that name
    // was written whole.
    [[nodiscard]] const std::string* digest_of(std::string_view name) const;

    [[nodiscard]] const std::filesystem::path& destination() const noexcept { return destination_; }

private:
    enum class State { length, name, size, content, failed };

    // Starts the next record at offset_, or finishes the body.
    void start_record();
    void take_name(std::span<const std::uint8_t> bytes);
    // The name and size are in: the checks of the record's header, then its file is opened.
    void begin_content();
    void write_content(std::span<const std::uint8_t> bytes);
    void end_content();
    void fail_with(p2p::P2PError error);
    [[nodiscard]] std::uint64_t left() const noexcept { return total_ - offset_; }

    std::filesystem::path destination_;
    UniqueFd folder_;
    std::uint64_t total_;
    Flush flush_;
    std::optional<p2p::P2PError> error_;
    State state_ = State::length;
    std::uint64_t offset_ = 0;  // body bytes consumed
    // The field being read (length or size bytes), and how many bytes of it are still due.
    std::vector<std::uint8_t> field_;
    std::uint64_t due_ = 0;
    // The name: its first kKeptNameBytes bytes (longer names cannot be opened anyway), an
    // incomplete UTF-8 sequence carried over between pieces, and what the checks found so far.
    std::string name_;
    std::vector<std::uint8_t> utf8_carry_;
    bool name_valid_utf8_ = true;
    bool name_has_separator_ = false;
    std::uint64_t name_length_ = 0;
    std::uint64_t content_size_ = 0;
    // The file being written.
    UniqueFd file_;
    Sha256 file_digest_;
    // The names written, in body order (a name written twice appears twice).
    std::vector<std::string> written_;
    std::map<std::string, std::string, std::less<>> digests_;
};

// Writes the files of `body` into `destination` (created with missing parents, 0700), each flushed
// before the next record is read. Returns the paths written, in body order. Records are checked in
// this order, each failure WireFormat: kTruncatedNameLength, kTruncatedName (name and size field
// do not fit), kNameNotUtf8, kTruncatedBody (content does not fit), kUnsafeName. Io for folder
// creation, open, write and flush.
[[nodiscard]] p2p::P2PResult<std::vector<std::filesystem::path>> unpack_files(
    std::span<const std::uint8_t> body, const std::filesystem::path& destination);

}  // namespace zvm::install
