// Folders this system creates and then fills, in places other processes can write to.
//
// A folder is filled safely when nobody else can have put anything in it and no path below it is
// resolved by name: it is created by this call under a name nobody can predict (so it cannot be an
// entry planted earlier), owner-only, held open, and every entry in it is created relative to that
// descriptor without following links (openat/mkdirat with O_EXCL|O_NOFOLLOW). Removal never
// follows a link either: a link is removed itself, not what it points to.
//
// Errors are the operating system's text for the failing call, with no prefix.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/os_error.hpp"
#include "base/result.hpp"

namespace zvm::base {

struct FreshDirectory {
    std::filesystem::path path;
    UniqueFd fd;  // the folder itself, opened O_DIRECTORY
};

// Creates "<stem>.<16 random hex digits>" in `parent` (which must exist), 0700 whatever the
// file-creation mask, and opens it. Errors: the operating system's text; kRandomGenerationFailed.
[[nodiscard]] Result<FreshDirectory> create_fresh_directory(const std::filesystem::path& parent,
                                                            std::string_view stem);

// Creates the file `name` in the folder `dir` for writing, with permission bits `mode` set
// explicitly. An entry of that name, a link included, makes it fail ("File exists").
[[nodiscard]] Result<UniqueFd> create_file_at(int dir, const char* name, mode_t mode);

// Creates the folder `name` in the folder `dir` with permission bits `mode` set explicitly, and
// opens it. An entry of that name makes it fail ("File exists").
[[nodiscard]] Result<UniqueFd> create_directory_at(int dir, const char* name, mode_t mode);

// Opens the existing folder `name` in `dir`; a link there is refused.
[[nodiscard]] Result<UniqueFd> open_directory_at(int dir, const char* name);

// Removes the entry `name` of `dir` and, when it is a folder, everything below it, never following a
// link. A missing entry is no error.
[[nodiscard]] Result<void> remove_tree_at(int dir, const char* name);

// remove_tree_at for a path (its folder is resolved by name; what lies below `path` is not).
[[nodiscard]] Result<void> remove_tree(const std::filesystem::path& path);

}  // namespace zvm::base
