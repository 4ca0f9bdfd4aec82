// Operating-system errors as values.
//
// An operating-system failure is reported by the platform's own text for its error number
// (`std::strerror` form, for example "No such file or directory"), with no prefix and no context:
// callers pass it upward unchanged. The wrappers below turn the few system calls the library makes
// into functions that return that text instead of setting errno.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <utility>

#include "base/result.hpp"

namespace zvm::base {

// The platform's text for an error number, e.g. "Permission denied".
[[nodiscard]] std::string os_error_text(int error_number);

// The text of the current errno value.
[[nodiscard]] std::string last_os_error();

// `return fail_errno();` right after a failed system call.
[[nodiscard]] inline std::unexpected<std::string> fail_errno() {
    return fail(last_os_error());
}

// An owned file descriptor, closed on destruction.
class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
    void reset() noexcept;

    // Closes the descriptor and reports the close error (a deferred write error on some file
    // systems). The descriptor is gone afterwards either way.
    [[nodiscard]] Result<void> close();

private:
    int fd_ = -1;
};

// open(2); flags always include O_CLOEXEC. Retries on EINTR.
[[nodiscard]] Result<UniqueFd> sys_open(const char* path, int flags, mode_t mode = 0);

// fchmod(2) and chmod(2).
[[nodiscard]] Result<void> sys_fchmod(int fd, mode_t mode);
[[nodiscard]] Result<void> sys_chmod(const char* path, mode_t mode);

// The file's data and metadata reach stable storage: fcntl(F_FULLFSYNC) where it exists (on macOS
// fsync only hands the data to the drive, whose cache may still lose it), fsync(2) otherwise and
// where the file system refuses F_FULLFSYNC. Retries on EINTR.
[[nodiscard]] Result<void> sys_fsync(int fd);

// fsync of a folder: makes the entries created, renamed or removed in it durable. An empty path is
// the current folder (the folder of a path with a single component).
[[nodiscard]] Result<void> sync_directory(const std::filesystem::path& dir);

// Marks a descriptor close-on-exec with fcntl(2), for descriptors made by calls that cannot do it
// themselves on every platform (socket without SOCK_CLOEXEC, pipe without pipe2). False, with errno
// set, when it fails.
[[nodiscard]] bool set_close_on_exec(int fd) noexcept;

// pipe(2) with both ends close-on-exec: fds[0] reads, fds[1] writes. pipe2 where the platform has
// it; elsewhere the ends are marked just after they are made, so a child spawned by another thread
// in between would inherit them. False, with errno set and nothing left open, when it fails.
[[nodiscard]] bool make_close_on_exec_pipe(int fds[2]) noexcept;

// Writes every byte, continuing after partial writes and EINTR.
[[nodiscard]] Result<void> write_all(int fd, std::span<const std::uint8_t> bytes);

// Writes every byte at `offset` (at most INT64_MAX) with pwrite(2), continuing after partial writes and
// EINTR; the file position is left as it was.
[[nodiscard]] Result<void> write_all_at(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset);

// read(2) once, retrying on EINTR; 0 means end of file.
[[nodiscard]] Result<std::size_t> sys_read(int fd, std::span<std::uint8_t> buffer);

// pread(2) once at `offset` (at most INT64_MAX), retrying on EINTR; 0 means end of file.
[[nodiscard]] Result<std::size_t> sys_pread(int fd, std::span<std::uint8_t> buffer, std::uint64_t offset);

// Reads `fd` from its position to its end into `bytes`, replacing what it held (its storage is
// reused). Room for `size_hint` bytes plus one is made first, so that a file of that size is read
// without growing the string; it doubles from there. Holds at most `limit` + 1 bytes: true when the
// end came within `limit` bytes, false when there is more.
[[nodiscard]] Result<bool> read_to_end(int fd, std::string& bytes, std::size_t size_hint,
                                       std::size_t limit = std::string::npos - 1);

}  // namespace zvm::base
