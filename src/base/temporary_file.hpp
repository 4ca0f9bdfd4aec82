// The one way this system writes a file under a temporary name: every atomic replacement and every
// staging file goes through TemporaryFile.
//
// Other processes of the user (and, in a folder someone else can write, other users) may plant
// entries where we write. So a temporary file is never opened by a name anyone could guess, and
// never through a link: it is created by this call (O_CREAT|O_EXCL|O_NOFOLLOW) under
// "<stem>.<16 random hex digits>.tmp" in the folder given, with its permission bits set explicitly
// (fchmod, so the file-creation mask plays no part). Until it is committed, destroying the object
// removes the file again; after a crash a leftover carries the ".tmp" ending and a name nothing
// else uses.
//
// Errors are the operating system's text for the failing call, with no prefix.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "base/os_error.hpp"
#include "base/result.hpp"

namespace zvm::base {

// "<stem>.<16 random hex digits><ending>": a name nobody can predict, for an entry created by the
// caller with O_EXCL or mkdir (which fail rather than reuse what someone planted under it).
// Errors: kRandomGenerationFailed.
[[nodiscard]] Result<std::string> unpredictable_name(std::string_view stem, std::string_view ending);

class TemporaryFile {
public:
    // Creates the file in `dir` (which must exist) with permission bits `mode`, open for writing.
    // Errors: the operating system's text; kRandomGenerationFailed when no name can be drawn.
    [[nodiscard]] static Result<TemporaryFile> create(const std::filesystem::path& dir, std::string_view stem,
                                                      mode_t mode);

    TemporaryFile(TemporaryFile&& other) noexcept;
    TemporaryFile& operator=(TemporaryFile&&) = delete;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    // Removes the file unless it was committed or released.
    ~TemporaryFile();

    // The open descriptor (for streaming writes); invalid after commit.
    [[nodiscard]] int fd() const noexcept { return fd_.get(); }
    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

    // Writes every byte at the current offset.
    [[nodiscard]] Result<void> write(std::span<const std::uint8_t> bytes);

    // Flushes the file to stable storage, closes it, renames it over `destination` (a path in the
    // same folder; an entry there, a link included, is replaced, never followed) and flushes the
    // folder. On failure the file is removed and `destination` is as it was.
    [[nodiscard]] Result<void> commit_to(const std::filesystem::path& destination);

    // Flushes and closes the file and keeps it under its temporary name, which the caller now owns
    // (a staging file that is consumed where it lies).
    [[nodiscard]] Result<std::filesystem::path> keep();

private:
    TemporaryFile(std::filesystem::path path, UniqueFd fd) noexcept
        : path_(std::move(path)), fd_(std::move(fd)) {}

    std::filesystem::path path_;
    UniqueFd fd_;
    bool owned_ = true;
};

// Replaces the whole file at `path` atomically with `bytes` and permission bits `mode`, through a
// TemporaryFile in the same folder (which must exist): readers see the old content or the new, and a
// link planted at `path` is replaced, not written through. Errors: as TemporaryFile.
[[nodiscard]] Result<void> write_file_atomic(const std::filesystem::path& path,
                                             std::span<const std::uint8_t> bytes, mode_t mode);
[[nodiscard]] Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                             mode_t mode);

// Copies the bytes of the file `source` to `destination` as write_file_atomic does, with permission
// bits `mode` (a program copy keeps 0755 whatever the mask and the source's bits).
// Errors: as TemporaryFile; the operating system's text for opening or reading `source`.
[[nodiscard]] Result<void> copy_file_atomic(const std::filesystem::path& source,
                                            const std::filesystem::path& destination, mode_t mode);

}  // namespace zvm::base
