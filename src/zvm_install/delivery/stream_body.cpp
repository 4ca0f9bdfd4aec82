#include "zvm_install/delivery/stream_body.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>
#include <utility>

#include "base/bytes.hpp"
#include "base/fileio.hpp"
#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "zvm_p2p/byte_order.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;
using p2p::FixedText;
using p2p::P2PError;
using p2p::P2PResult;

// Enough to exceed any file name the system accepts (NAME_MAX, PATH_MAX), so a longer name fails to
// open with the same error as it would whole.
constexpr std::size_t kKeptNameBytes = 4097;

P2PError wire(std::string_view text) {
    return P2PError::wire_format(FixedText::from_static(text));
}

// How many bytes of `bytes` end on a character boundary: an incomplete multi-byte sequence at the
// end is left for the next piece. Anything malformed is left in for is_valid_utf8 to refuse.
std::size_t complete_utf8_prefix(std::span<const std::uint8_t> bytes) noexcept {
    const std::size_t size = bytes.size();
    for (std::size_t back = 1; back <= std::min<std::size_t>(3, size); ++back) {
        const std::uint8_t b = bytes[size - back];
        if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        const std::size_t length = b < 0x80           ? 1
                                   : (b >> 5) == 0x6  ? 2
                                   : (b >> 4) == 0xE  ? 3
                                   : (b >> 3) == 0x1E ? 4
                                                      : 1;
        return length > back ? size - back : size;
    }
    return size;
}

// Makes `folder` (0700 whatever the mask; an existing folder is used as it is) and opens it without
// following a link.
P2PResult<UniqueFd> open_destination(const fs::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        if (errno != ENOENT) return std::unexpected(P2PError::io_errno(errno));
        if (auto made = create_private_dirs(folder.parent_path()); !made) {
            return std::unexpected(P2PError::other(std::move(made).error()));
        }
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            return std::unexpected(P2PError::io_errno(errno));
    }
    int fd;
    do {
        fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(P2PError::io_errno(errno));
    return UniqueFd(fd);
}

// Creates the file `name` in `folder` for writing, 0600: new, never through a link. Whatever else
// holds the name (an earlier record's file, a link, a FIFO) is removed first; a folder there fails
// with EISDIR, as opening a folder for writing does. errno says why on failure (-1).
int create_in(int folder, const char* name) {
    for (int attempt = 0;; ++attempt) {
        int fd;
        do {
            fd = ::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0 || errno != EEXIST || attempt > 0) return fd;
        struct stat st {};
        if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return -1;
        }
        if (::unlinkat(folder, name, 0) != 0 && errno != ENOENT) return -1;
    }
}

void append_le(std::vector<std::uint8_t>& out, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

bool is_safe_file_name(std::string_view name) noexcept {
    return !name.empty() && name != ".." && name.find_first_of(std::string_view("/\\\0", 3)) == name.npos;
}

void append_file_record(std::vector<std::uint8_t>& body, std::string_view name,
                        std::span<const std::uint8_t> content) {
    append_le(body, name.size(), kFileRecordNameLengthSize);
    body.insert(body.end(), name.begin(), name.end());
    append_le(body, content.size(), kFileRecordSizeFieldSize);
    body.insert(body.end(), content.begin(), content.end());
}

BodyUnpacker::BodyUnpacker(fs::path destination, std::uint64_t total, Flush flush)
    : destination_(std::move(destination)), total_(total), flush_(flush) {}

BodyUnpacker::BodyUnpacker(UniqueFd folder, fs::path destination, std::uint64_t total, Flush flush)
    : destination_(std::move(destination)), folder_(std::move(folder)), total_(total), flush_(flush) {}

P2PResult<void> BodyUnpacker::open() {
    if (!folder_.valid()) {
        if (auto opened = open_destination(destination_); opened) {
            folder_ = std::move(*opened);
        } else {
            fail_with(std::move(opened).error());
            return std::unexpected(*error_);
        }
    }
    if (::fchmod(folder_.get(), 0700) != 0) {
        fail_with(P2PError::io_errno(errno));
        return std::unexpected(*error_);
    }
    start_record();
    return {};
}

void BodyUnpacker::fail_with(P2PError error) {
    if (!error_) error_ = std::move(error);
    state_ = State::failed;
    file_.reset();
}

void BodyUnpacker::start_record() {
    if (left() == 0) return;  // the body ends here; finish() reports it
    if (left() < kFileRecordNameLengthSize) return fail_with(wire(kTruncatedNameLength));
    state_ = State::length;
    field_.clear();
    due_ = kFileRecordNameLengthSize;
}

void BodyUnpacker::feed(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty() && state_ != State::failed && left() > 0 && due_ > 0) {
        const auto piece = bytes.first(static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), due_)));
        bytes = bytes.subspan(piece.size());
        offset_ += piece.size();
        due_ -= piece.size();
        switch (state_) {
            case State::length:
                field_.insert(field_.end(), piece.begin(), piece.end());
                if (due_ != 0) break;
                name_length_ = p2p::bytes::load_le<std::uint32_t>(field_.data());
                if (name_length_ > left() || left() - name_length_ < kFileRecordSizeFieldSize) {
                    return fail_with(wire(kTruncatedName));
                }
                name_.clear();
                utf8_carry_.clear();
                name_valid_utf8_ = true;
                name_has_separator_ = false;
                state_ = State::name;
                due_ = name_length_;
                if (due_ == 0) take_name({});
                break;
            case State::name:
                take_name(piece);
                break;
            case State::size:
                field_.insert(field_.end(), piece.begin(), piece.end());
                if (due_ == 0) begin_content();
                break;
            case State::content:
                write_content(piece);
                break;
            case State::failed:
                break;
        }
    }
}

void BodyUnpacker::take_name(std::span<const std::uint8_t> bytes) {
    const std::size_t kept = std::min(bytes.size(), kKeptNameBytes - std::min(kKeptNameBytes, name_.size()));
    name_.append(text_view(bytes.first(kept)));
    name_has_separator_ = name_has_separator_ || std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) {
                              return b == '/' || b == '\\' || b == 0;
                          });
    if (name_valid_utf8_) {
        std::vector<std::uint8_t> work = std::move(utf8_carry_);
        work.insert(work.end(), bytes.begin(), bytes.end());
        const std::size_t complete = complete_utf8_prefix(work);
        name_valid_utf8_ = is_valid_utf8(text_view(std::span(work).first(complete)));
        utf8_carry_.assign(work.begin() + static_cast<std::ptrdiff_t>(complete), work.end());
    }
    if (due_ != 0) return;
    if (!name_valid_utf8_ || !utf8_carry_.empty()) return fail_with(wire(kNameNotUtf8));
    state_ = State::size;
    field_.clear();
    due_ = kFileRecordSizeFieldSize;
}

void BodyUnpacker::begin_content() {
    content_size_ = p2p::bytes::load_le<std::uint64_t>(field_.data());
    if (content_size_ > left()) return fail_with(wire(kTruncatedBody));
    // The separators were looked for in every byte of the name, also beyond what is kept of it.
    if (name_has_separator_ || !is_safe_file_name(name_)) return fail_with(wire(kUnsafeName));
    const int raw = create_in(folder_.get(), name_.c_str());
    if (raw < 0) return fail_with(P2PError::io_errno(errno));
    file_ = UniqueFd(raw);
    // The mask may have taken bits the owner needs.
    if (::fchmod(file_.get(), 0600) != 0) return fail_with(P2PError::io_errno(errno));
    state_ = State::content;
    due_ = content_size_;
    if (due_ == 0) end_content();
}

void BodyUnpacker::write_content(std::span<const std::uint8_t> bytes) {
    file_digest_.update(bytes);
    while (!bytes.empty()) {
        const ssize_t n = ::write(file_.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_with(P2PError::io_errno(errno));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    if (due_ == 0) end_content();
}

void BodyUnpacker::end_content() {
    if (flush_ == Flush::each_file) {
        // (errno still holds the cause when the flush fails)
        if (!sys_fsync(file_.get())) return fail_with(P2PError::io_errno(errno));
    } else {
#ifdef SYNC_FILE_RANGE_WRITE
        // Start the writeback now, so the flush at the end finds little left to do.
        (void)::sync_file_range(file_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
    }
    if (::close(file_.release()) != 0 && errno != EINTR) return fail_with(P2PError::io_errno(errno));
    digests_.insert_or_assign(name_, file_digest_.finish_hex());
    written_.push_back(name_);
    start_record();
}

P2PResult<std::vector<fs::path>> BodyUnpacker::finish() {
    if (!error_ && left() != 0) fail_with(wire(kTruncatedBody));  // fewer bytes came than announced
    if (error_) return std::unexpected(*error_);
    if (flush_ == Flush::at_finish) {
        // Each file once, however often the body wrote it.
        std::set<std::string_view> flushed;
        for (const std::string& name : written_) {
            if (!flushed.insert(name).second) continue;
            int raw;
            do {
                raw = ::openat(folder_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            } while (raw < 0 && errno == EINTR);
            UniqueFd fd(raw);
            if (fd.get() < 0 || !sys_fsync(fd.get())) return std::unexpected(P2PError::io_errno(errno));
        }
        if (!sys_fsync(folder_.get())) return std::unexpected(P2PError::io_errno(errno));
    }
    std::vector<fs::path> paths;
    paths.reserve(written_.size());
    for (const std::string& name : written_) paths.push_back(destination_ / name);
    return paths;
}

const std::string* BodyUnpacker::digest_of(std::string_view name) const {
    const auto found = digests_.find(name);
    return found == digests_.end() ? nullptr : &found->second;
}

}  // namespace zvm::install

namespace zvm::install {

p2p::P2PResult<std::vector<std::filesystem::path>> unpack_files(std::span<const std::uint8_t> body,
                                                                const std::filesystem::path& destination) {
    BodyUnpacker unpacker(destination, body.size(), BodyUnpacker::Flush::each_file);
    TRY(unpacker.open());
    unpacker.feed(body);
    return unpacker.finish();
}

}  // namespace zvm::install
