// File writes with one discipline each, for files that hold keys or store data.
//
// Every helper sets the permission bits explicitly (files 0600, folders 0700) whatever the process's
// file-creation mask, writes every byte, and flushes to stable storage before it reports success:
// the file with fsync, and, when the helper created the file (or a folder), the folder holding the
// new entry, so the new name survives a crash as well as the bytes.
//
// Errors are the operating system's text for the failing call ("No such file or directory",
// "Not a directory", ...), with no prefix.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/os_error.hpp"  // sync_directory
#include "base/result.hpp"

namespace zvm::base {

inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kPrivateDirMode = 0700;

// Creates `dir` and its missing ancestors, each folder it creates set to `mode` whatever the
// file-creation mask; folders that existed keep their permissions. An empty path is the current
// folder: nothing is done.
[[nodiscard]] Result<void> create_dirs(const std::filesystem::path& dir, mode_t mode);

// Creates `dir` and its missing ancestors, each one it creates 0700, then sets `dir` itself to 0700
// (also when it existed). An empty path is the current folder: nothing is done.
[[nodiscard]] Result<void> create_private_dirs(const std::filesystem::path& dir);

// Sets an existing folder to 0700.
[[nodiscard]] Result<void> set_dir_private(const std::filesystem::path& dir);

// Replaces the whole file with `bytes`: creates the parent folder as create_private_dirs does, opens
// the file (created or truncated; a link at `path` is refused, and so is anything but a regular
// file: kNotRegularFile), sets it to 0600, writes, fsyncs. Not atomic: a crash in between can leave
// the file short.
[[nodiscard]] Result<void> write_private(const std::filesystem::path& path,
                                         std::span<const std::uint8_t> bytes);
[[nodiscard]] Result<void> write_private(const std::filesystem::path& path, std::string_view bytes);

// Replaces the whole file atomically: creates the parent folder as create_private_dirs does, then
// write_file_atomic (base/temporary_file.hpp) with 0600. Readers see the old or the new content,
// never a mix. On failure the temporary file is removed.
[[nodiscard]] Result<void> write_atomic_private(const std::filesystem::path& path,
                                                std::span<const std::uint8_t> bytes);
[[nodiscard]] Result<void> write_atomic_private(const std::filesystem::path& path, std::string_view bytes);

// Replaces the whole content of an existing file atomically and keeps its permission bits (a file
// meant to be public stays public): write_file_atomic with the file's mode. Unlike the helpers
// above, it leaves the folder's own permissions as they are. On failure the temporary file is removed and
// `path` is unchanged. Errors: the operating system's text (also when `path` does not exist).
[[nodiscard]] Result<void> replace_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Which file a path names and how it was left: device and inode, size, and modification time (to
// the nanosecond where the file system keeps it). Equal stamps of one path taken at two moments
// mean, as far as the file system can tell, that nothing was written to it in between; a write that
// keeps the size within one tick of a coarse clock is the blind spot.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The time that file systems give a change made now, in nanoseconds since the epoch, or earlier:
// the coarse real-time clock on Linux (the one its file systems stamp with, a tick behind the
// precise one), elsewhere the real-time clock less 20 ms (for a file system stamping with a coarser
// clock).
[[nodiscard]] std::int64_t file_clock_now_ns() noexcept;

// Whether `stamp`, taken after `clock_before_ns` was read from file_clock_now_ns, is settled: every
// change of the file or folder after that moment must give it another stamp. That holds once its
// modification time lies before that moment, so that a change cannot fall within the same tick of
// the file system's clock; a time in whole seconds (a file system keeping seconds, as FAT and HFS+
// do, or a time set by hand) must lie more than 2 seconds before it. A folder's stamp changes when
// an entry is added, removed or renamed in it, not when a file in it is written.
[[nodiscard]] bool stamp_settled(const FileStamp& stamp, std::int64_t clock_before_ns) noexcept;

// The stamp of a file, following symbolic links. Errors: the operating system's text.
[[nodiscard]] Result<FileStamp> file_stamp(const std::filesystem::path& path);
// The stamp that a stat(2) result describes.
[[nodiscard]] FileStamp stamp_of(const struct stat& st) noexcept;

// Appends `line` and one line feed with a single write call in append mode: creates the parent
// folder as create_private_dirs does, creates the file if needed (a link at `path` is refused), sets it to
// 0600 (which also tightens an existing file), writes, fsyncs. `line` must not itself contain a line feed. A
// write or flush that fails cuts the file back to its size before the call (as far as it can), so no part of
// a line that was never acknowledged stays behind. Returns the file's stamp after the flush.
[[nodiscard]] Result<FileStamp> append_private_line(const std::filesystem::path& path, std::string_view line);

// Cuts an existing file to its first `size` bytes and fsyncs it; returns its stamp afterwards.
// Errors: the operating system's text.
[[nodiscard]] Result<FileStamp> truncate_file(const std::filesystem::path& path, std::uint64_t size);

// The whole file's bytes.
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);
// The same into `bytes`, whose storage is reused (a reader of many files allocates once); returns
// the file's stamp as it was opened.
[[nodiscard]] Result<FileStamp> read_file_into(const std::filesystem::path& path, std::string& bytes);

// Whether `path` names a regular file, following symbolic links; false when it cannot be examined.
[[nodiscard]] bool is_regular_file_at(const std::filesystem::path& path) noexcept;

// Whether `path` names anything, following symbolic links (a dangling link counts as absent); false
// when it cannot be examined.
[[nodiscard]] bool path_exists(const std::filesystem::path& path) noexcept;

// Whether there is an entry named `path`, not following a final symbolic link (a dangling link
// counts as present); false when it cannot be examined.
[[nodiscard]] bool entry_exists(const std::filesystem::path& path) noexcept;

// The names of a folder's entries, "." and ".." left out, in the order the folder yields them.
// Errors: the operating system's text for opening or reading the folder.
[[nodiscard]] Result<std::vector<std::string>> list_directory(const std::filesystem::path& dir);
// The same for the folder open at `fd`, which stays open (the listing reads a duplicate of it).
[[nodiscard]] Result<std::vector<std::string>> list_directory_at(int fd);

}  // namespace zvm::base
