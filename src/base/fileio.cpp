#include "base/fileio.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "base/os_error.hpp"
#include "base/platform.hpp"
#include "base/record_read.hpp"
#include "base/temporary_file.hpp"

namespace zvm::base {
namespace {

namespace fs = std::filesystem;

// The folder that holds `path` ("a/b/" counts as "a/b"); empty when the path has a single component.
fs::path parent_of(const fs::path& path) {
    fs::path p = path;
    if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    return p.parent_path();
}

// The outcome of a mkdir that found `dir` taken: fine when it is a folder (or a link to one),
// EEXIST's text otherwise.
Result<void> taken_by_dir(const fs::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(os_error_text(EEXIST));
}

// Gives a folder this call just made `mode` whatever the file-creation mask took from it (or, under
// a permissive mask, left in it).
Result<void> set_created_mode(const fs::path& dir, mode_t mode) {
    UniqueFd fd = TRY(sys_open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    return sys_fchmod(fd.get(), mode);
}

Result<void> make_one_dir(const fs::path& dir, mode_t mode, std::vector<fs::path>& created) {
    TRY(set_created_mode(dir, mode));
    created.push_back(dir);
    return {};
}

// mkdir -p, each folder it creates set to `mode`; records each folder it creates, outermost first.
Result<void> make_dirs(const fs::path& dir, mode_t mode, std::vector<fs::path>& created) {
    if (::mkdir(dir.c_str(), mode) == 0) return make_one_dir(dir, mode, created);
    const int mkdir_error = errno;
    if (mkdir_error == EEXIST) return taken_by_dir(dir);
    const fs::path parent = parent_of(dir);
    if (mkdir_error != ENOENT || parent.empty() || parent == dir) return fail(os_error_text(mkdir_error));
    TRY(make_dirs(parent, mode, created));
    if (::mkdir(dir.c_str(), mode) == 0) return make_one_dir(dir, mode, created);
    if (errno == EEXIST) return taken_by_dir(dir);  // made by someone else in between
    return fail_errno();
}

Result<void> create_parent(const fs::path& path) {
    const fs::path parent = parent_of(path);
    if (parent.empty()) return {};
    return create_private_dirs(parent);
}

int open_retrying(const fs::path& path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Opens an existing file with `flags`, or creates it (0600) when missing. `created` tells which.
Result<UniqueFd> open_or_create(const fs::path& path, int flags, bool& created) {
    for (;;) {
        int fd = open_retrying(path, flags, 0);
        if (fd >= 0) {
            created = false;
            return UniqueFd(fd);
        }
        if (errno != ENOENT) return fail_errno();
        fd = open_retrying(path, flags | O_CREAT | O_EXCL, kPrivateFileMode);
        if (fd >= 0) {
            created = true;
            return UniqueFd(fd);
        }
        if (errno != EEXIST) return fail_errno();
        // Created by someone else between the two calls: open it as an existing file.
    }
}

Result<FileStamp> fd_stamp(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail_errno();
    return stamp_of(st);
}

// `line` and a line feed in one call (so the line is never split by another appender), continuing
// after partial writes, then fsync.
Result<void> write_line_and_flush(int fd, std::string_view line) {
    char newline = '\n';
    iovec parts[2] = {{const_cast<char*>(line.data()), line.size()}, {&newline, 1}};
    iovec* next = parts;
    int count = 2;
    while (count > 0) {
        const ssize_t n = ::writev(fd, next, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_errno();
        }
        if (n == 0) return fail(os_error_text(EIO));
        auto left = static_cast<std::size_t>(n);
        while (count > 0 && left >= next->iov_len) {
            left -= next->iov_len;
            ++next;
            --count;
        }
        if (count > 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + left;
            next->iov_len -= left;
        }
    }
    return sys_fsync(fd);
}

Result<void> finish_write(UniqueFd fd) {
    TRY(sys_fsync(fd.get()));
    return fd.close();
}

}  // namespace

Result<void> create_dirs(const fs::path& dir, mode_t mode) {
    if (dir.empty()) return {};
    std::vector<fs::path> created;
    TRY(make_dirs(dir, mode, created));
    for (const fs::path& made : created) TRY(sync_directory(parent_of(made)));
    return {};
}

Result<void> create_private_dirs(const fs::path& dir) {
    if (dir.empty()) return {};
    TRY(create_dirs(dir, kPrivateDirMode));
    return set_dir_private(dir);
}

Result<void> set_dir_private(const fs::path& dir) {
    return sys_chmod(dir.c_str(), kPrivateDirMode);
}

Result<void> write_private(const fs::path& path, std::span<const std::uint8_t> bytes) {
    TRY(create_parent(path));
    bool created = false;
    // O_NONBLOCK: a FIFO planted at the name fails the open instead of blocking it.
    UniqueFd fd = TRY(open_or_create(path, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NONBLOCK, created));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail_errno();
    if (!S_ISREG(st.st_mode)) return fail(std::string(kNotRegularFile));
    TRY(sys_fchmod(fd.get(), kPrivateFileMode));
    TRY(write_all(fd.get(), bytes));
    TRY(finish_write(std::move(fd)));
    if (created) TRY(sync_directory(parent_of(path)));
    return {};
}

Result<void> write_private(const fs::path& path, std::string_view bytes) {
    return write_private(path, byte_view(bytes));
}

Result<void> write_atomic_private(const fs::path& path, std::span<const std::uint8_t> bytes) {
    TRY(create_parent(path));
    return write_file_atomic(path, bytes, kPrivateFileMode);
}

Result<void> write_atomic_private(const fs::path& path, std::string_view bytes) {
    return write_atomic_private(path, byte_view(bytes));
}

Result<void> replace_file_atomic(const fs::path& path, std::string_view bytes) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail_errno();
    return write_file_atomic(path, byte_view(bytes), st.st_mode & 07777);
}

FileStamp stamp_of(const struct stat& st) noexcept {
#if defined(__APPLE__)
    const timespec& modified = st.st_mtimespec;
#else
    const timespec& modified = st.st_mtim;
#endif
    return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::uint64_t>(st.st_size),
                     static_cast<std::int64_t>(modified.tv_sec) * 1'000'000'000 +
                         static_cast<std::int64_t>(modified.tv_nsec)};
}

std::int64_t file_clock_now_ns() noexcept {
    constexpr std::int64_t kSecond = 1'000'000'000;
#if ZVM_LINUX_CALLS
    constexpr clockid_t kFileClock = CLOCK_REALTIME_COARSE;
    constexpr std::int64_t kBehind = 0;
#else
    // A file system may stamp with a clock that runs a tick behind the precise one.
    constexpr clockid_t kFileClock = CLOCK_REALTIME;
    constexpr std::int64_t kBehind = kSecond / 50;
#endif
    timespec now{};
    if (::clock_gettime(kFileClock, &now) != 0) return 0;  // then no stamp counts as settled
    return static_cast<std::int64_t>(now.tv_sec) * kSecond + static_cast<std::int64_t>(now.tv_nsec) - kBehind;
}

bool stamp_settled(const FileStamp& stamp, std::int64_t clock_before_ns) noexcept {
    constexpr std::int64_t kSecond = 1'000'000'000;
    constexpr std::int64_t kWholeSecondsMargin = 2 * kSecond;
    if (stamp.modified_ns % kSecond == 0) return stamp.modified_ns < clock_before_ns - kWholeSecondsMargin;
    return stamp.modified_ns < clock_before_ns;
}

Result<FileStamp> file_stamp(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail_errno();
    return stamp_of(st);
}

Result<FileStamp> append_private_line(const fs::path& path, std::string_view line) {
    TRY(create_parent(path));
    bool created = false;
    UniqueFd fd = TRY(open_or_create(path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK, created));
    TRY(sys_fchmod(fd.get(), kPrivateFileMode));
    // Appends go to the end and there is one writer: the line begins where the file ends now.
    const FileStamp before = TRY(fd_stamp(fd.get()));
    if (auto written = write_line_and_flush(fd.get(), line); !written) {
        // Best effort: the write's error is the one to report, and readers ignore an unfinished
        // last line in any case.
        if (::ftruncate(fd.get(), static_cast<off_t>(before.size)) == 0) (void)sys_fsync(fd.get());
        return std::unexpected(std::move(written).error());
    }
    const FileStamp after = TRY(fd_stamp(fd.get()));
    TRY(fd.close());
    if (created) TRY(sync_directory(parent_of(path)));
    return after;
}

Result<FileStamp> truncate_file(const fs::path& path, std::uint64_t size) {
    UniqueFd fd = TRY(sys_open(path.c_str(), O_WRONLY));
    if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return fail_errno();
    TRY(sys_fsync(fd.get()));
    const FileStamp after = TRY(fd_stamp(fd.get()));
    TRY(fd.close());
    return after;
}

bool is_regular_file_at(const fs::path& path) noexcept {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool path_exists(const fs::path& path) noexcept {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool entry_exists(const fs::path& path) noexcept {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

namespace {

// The names in the folder open at `own`, which the listing takes over and closes.
Result<std::vector<std::string>> names_in(UniqueFd own) {
    DIR* stream = ::fdopendir(own.get());
    if (stream == nullptr) return fail_errno();
    (void)own.release();  // owned by the stream from here on
    struct Closer {
        DIR* stream;
        ~Closer() { ::closedir(stream); }
    } closer{stream};
    // A duplicated descriptor shares its position with the original: start from the beginning.
    ::rewinddir(stream);
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(stream);
        if (entry == nullptr) {
            if (errno != 0) return fail_errno();
            return names;
        }
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
}

}  // namespace

Result<std::vector<std::string>> list_directory(const fs::path& dir) {
    return names_in(TRY(sys_open(dir.c_str(), O_RDONLY | O_DIRECTORY)));
}

Result<std::vector<std::string>> list_directory_at(int fd) {
    const int own = ::dup(fd);
    if (own < 0) return fail_errno();
    return names_in(UniqueFd(own));
}

Result<std::string> read_file(const fs::path& path) {
    std::string bytes;
    TRY(read_file_into(path, bytes));
    return bytes;
}

Result<FileStamp> read_file_into(const fs::path& path, std::string& bytes) {
    UniqueFd fd = TRY(sys_open(path.c_str(), O_RDONLY));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail_errno();
    // The size is a hint: the file may grow or shrink while it is read.
    (void)TRY(
        read_to_end(fd.get(), bytes,
                    S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 4095));
    return stamp_of(st);
}

}  // namespace zvm::base
