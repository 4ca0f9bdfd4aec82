/*
 * Wraps system calls so that failures come back as the platform's error text, or as false with
 * errno set for the two close-on-exec helpers. Most wrappers share one pattern: call, retry on
 * EINTR, and turn any other failure into text through fail_errno. That text comes from errno, so
 * it has to be built before another call can change it. The larger operations, such as
 * sync_directory and read_to_end, are built from the smaller wrappers.
 */
#include "base/os_error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/platform.hpp"

namespace zvm::base {

std::string os_error_text(int error_number) {
    // strerror_r in its GNU form may return a static string instead of filling the buffer.
    char buffer[256];
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
    // This form returns a pointer to the text, which may not be buffer, so the returned pointer is
    // what gets copied into the string.
    return ::strerror_r(error_number, buffer, sizeof buffer);
#else
    if (::strerror_r(error_number, buffer, sizeof buffer) != 0)
        return "Unknown error " + std::to_string(error_number);
    return buffer;
#endif
}

std::string last_os_error() {
    return os_error_text(errno);
}

void UniqueFd::reset() noexcept {
    // The field becomes -1 as the descriptor is closed, so a second reset, or the destructor after
    // it, does nothing.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Result<void> UniqueFd::close() {
    // close(2) must not be retried on EINTR: the descriptor is released whatever it returns.
    if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) return fail_errno();
    return {};
}

Result<UniqueFd> sys_open(const char* path, int flags, mode_t mode) {
    for (;;) {
        const int fd = ::open(path, flags | O_CLOEXEC, mode);
        if (fd >= 0) return UniqueFd(fd);
        if (errno != EINTR) return fail_errno();
    }
}

Result<void> sys_fchmod(int fd, mode_t mode) {
    if (::fchmod(fd, mode) != 0) return fail_errno();
    return {};
}

Result<void> sys_chmod(const char* path, mode_t mode) {
    if (::chmod(path, mode) != 0) return fail_errno();
    return {};
}

Result<void> sys_fsync(int fd) {
#if defined(F_FULLFSYNC)
    for (;;) {
        if (::fcntl(fd, F_FULLFSYNC) == 0) return {};
        if (errno != EINTR) break;  // not supported here (ENOTSUP, EINVAL, ...): fsync below
    }
#endif
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return fail_errno();
    }
    return {};
}

Result<void> sync_directory(const std::filesystem::path& dir) {
    UniqueFd fd = TRY(sys_open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY));
    TRY(sys_fsync(fd.get()));
    // Closed explicitly because the destructor would discard a close error.
    return fd.close();
}

bool set_close_on_exec(int fd) noexcept {
    // The existing flags are read first so that setting this one keeps the others.
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

bool make_close_on_exec_pipe(int fds[2]) noexcept {
#if ZVM_LINUX_CALLS
    return ::pipe2(fds, O_CLOEXEC) == 0;
#else
    if (::pipe(fds) != 0) return false;
    if (set_close_on_exec(fds[0]) && set_close_on_exec(fds[1])) return true;
    // The closes below may change errno, and the caller needs the value from the failed fcntl.
    const int error = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    errno = error;
    return false;
#endif
}

Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_errno();
        }
        // A return of 0 sets no errno, so the error text is made from EIO instead.
        if (n == 0) return fail(os_error_text(EIO));  // no progress: never loop forever
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

Result<void> write_all_at(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_errno();
        }
        if (n == 0) return fail(os_error_text(EIO));  // no progress: never loop forever
        bytes = bytes.subspan(static_cast<std::size_t>(n));
        // The offset moves along with the span: if 4 of 10 bytes at offset 100 are written, the
        // next call writes 6 at 104.
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

Result<std::size_t> sys_read(int fd, std::span<std::uint8_t> buffer) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail_errno();
    }
}

Result<bool> read_to_end(int fd, std::string& bytes, std::size_t size_hint, std::size_t limit) {
    // The extra byte lets a file of exactly the hinted size end in a read of 0 with room to spare,
    // which is how the end is recognised. The default limit is npos - 1, so adding one cannot
    // overflow.
    std::size_t capacity = std::min(limit, size_hint) + 1;
    std::size_t used = 0;
    std::optional<std::string> error;
    for (;;) {
        // Bytes the read does not reach are cut off again before the lambda returns: nothing
        // uninitialised is ever part of the string.
        bytes.resize_and_overwrite(capacity, [&](char* data, std::size_t size) {
            // Growing the string keeps its first used bytes, so each pass continues where the last
            // one stopped.
            while (used < size) {
                auto n = sys_read(fd, std::span(reinterpret_cast<std::uint8_t*>(data) + used, size - used));
                if (!n) {
                    // The lambda must return a length, so a read error is carried out through this
                    // variable and returned after the resize.
                    error = std::move(n).error();
                    break;
                }
                if (*n == 0) break;
                used += *n;
            }
            return used;
        });
        if (error) return fail(std::move(*error));
        // Room left over means the read met the end of the file; a full buffer proves nothing yet.
        if (used < capacity) return true;
        if (used > limit) return false;
        // Doubles but stops at limit + 1. With a hint of 100 and a limit of 1000 the sizes run
        // 101, 202, 404, 808, 1001; filling the last one shows the file is too long. Comparing
        // with limit / 2 keeps the doubling from overflowing.
        capacity = capacity > limit / 2 ? limit + 1 : capacity * 2;
    }
}

Result<std::size_t> sys_pread(int fd, std::span<std::uint8_t> buffer, std::uint64_t offset) {
    for (;;) {
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail_errno();
    }
}

}  // namespace zvm::base
