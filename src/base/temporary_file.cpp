/*
 * Writes files by filling a randomly named entry in the destination's folder and renaming it into
 * place. write_file_atomic and copy_file_atomic both create a TemporaryFile, write to it and
 * finish with commit_to; an early return on the way lets the destructor unlink the entry. The
 * owned_ flag carries that duty: a move hands it over, and keep and commit_to clear it.
 */
#include "base/temporary_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/hex.hpp"
#include "base/os_random.hpp"

namespace zvm::base {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTemporaryEnding = ".tmp";
// A name drawn again when the one drawn is taken: only a planted entry or an earlier crash's leftover
// can hold it, and 64 random bits make a second collision beyond belief.
constexpr int kNameAttempts = 4;
constexpr std::size_t kCopyBufferSize = std::size_t{1} << 20;

}  // namespace

Result<std::string> unpredictable_name(std::string_view stem, std::string_view ending) {
    std::array<std::uint8_t, 8> random{};
    if (!fill_os_random(random)) return fail(std::string(kRandomGenerationFailed));
    std::string name(stem);
    name.append(".").append(hex_encode(random)).append(ending);
    return name;
}

Result<TemporaryFile> TemporaryFile::create(const fs::path& dir, std::string_view stem, mode_t mode) {
    for (int attempt = 1;; ++attempt) {
        fs::path path = dir / TRY(unpredictable_name(stem, kTemporaryEnding));
        int fd;
        do {
            // The mask keeps group and others out until fchmod sets the final bits: a mode of 0755
            // is opened as 0600.
            fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0600);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            // A taken name is redrawn after attempts 1 to 3; the fourth collision, like any other
            // error, is returned.
            if (errno == EEXIST && attempt < kNameAttempts) continue;
            return fail_errno();
        }
        // Owned from here on, so a failing fchmod closes and removes the file.
        TemporaryFile file(std::move(path), UniqueFd(fd));
        // Set explicitly: the file-creation mask may have narrowed the bits, and `mode` may be wider.
        TRY(sys_fchmod(file.fd(), mode));
        return file;
    }
}

// Clearing the source's flag leaves one object responsible for the unlink.
TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::move(other.fd_)), owned_(std::exchange(other.owned_, false)) {}

TemporaryFile::~TemporaryFile() {
    fd_.reset();
    if (owned_) ::unlink(path_.c_str());
}

Result<void> TemporaryFile::write(std::span<const std::uint8_t> bytes) {
    return write_all(fd_.get(), bytes);
}

Result<fs::path> TemporaryFile::keep() {
    TRY(sys_fsync(fd_.get()));
    TRY(fd_.close());
    // Cleared only after flush and close succeed; an earlier failure leaves removal to the
    // destructor.
    owned_ = false;
    return path_;
}

Result<void> TemporaryFile::commit_to(const fs::path& destination) {
    // The data is flushed before the rename, so a crash cannot leave the destination naming
    // content that never reached the disk.
    TRY(sys_fsync(fd_.get()));
    TRY(fd_.close());
    if (::rename(path_.c_str(), destination.c_str()) != 0) return fail_errno();
    owned_ = false;
    return sync_directory(destination.parent_path());
}

Result<void> write_file_atomic(const fs::path& path, std::span<const std::uint8_t> bytes, mode_t mode) {
    TemporaryFile file = TRY(TemporaryFile::create(path.parent_path(), path.filename().native(), mode));
    TRY(file.write(bytes));
    return file.commit_to(path);
}

Result<void> write_file_atomic(const fs::path& path, std::string_view bytes, mode_t mode) {
    return write_file_atomic(path, byte_view(bytes), mode);
}

Result<void> copy_file_atomic(const fs::path& source, const fs::path& destination, mode_t mode) {
    // Opened first, so an unreadable source fails before a temporary file exists.
    const UniqueFd in = TRY(sys_open(source.c_str(), O_RDONLY));
    TemporaryFile file =
        TRY(TemporaryFile::create(destination.parent_path(), destination.filename().native(), mode));
    std::vector<std::uint8_t> buffer(kCopyBufferSize);
    for (;;) {
        const std::size_t n = TRY(sys_read(in.get(), buffer));
        if (n == 0) break;
        // A read may fill only part of the buffer, so just its first n bytes are written.
        TRY(file.write(std::span(buffer).first(n)));
    }
    return file.commit_to(destination);
}

}  // namespace zvm::base
