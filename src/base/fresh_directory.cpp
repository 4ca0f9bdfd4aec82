/*
 * Builds and removes folder trees one entry at a time, relative to an open descriptor of the
 * folder that holds the entry. create_fresh_directory yields the first such descriptor;
 * create_file_at and create_directory_at fill the folder through it, and the descriptor
 * create_directory_at returns serves as `dir` one level down. Removal descends the same way:
 * remove_tree opens the parent by path, then remove_tree_at recurses.
 */
#include "base/fresh_directory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/fileio.hpp"
#include "base/temporary_file.hpp"

namespace zvm::base {
namespace {

namespace fs = std::filesystem;

// A name drawn again only when the one drawn is taken (see TemporaryFile).
constexpr int kNameAttempts = 4;

int openat_retrying(int dir, const char* name, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::openat(dir, name, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

Result<FreshDirectory> create_fresh_directory(const fs::path& parent, std::string_view stem) {
    // Needs no end condition: a taken name is drawn again after attempts 1 to 3, and attempt 4
    // returns EEXIST as the error.
    for (int attempt = 1;; ++attempt) {
        fs::path path = parent / TRY(unpredictable_name(stem, ""));
        if (::mkdir(path.c_str(), kPrivateDirMode) != 0) {
            if (errno == EEXIST && attempt < kNameAttempts) continue;
            return fail_errno();
        }
        auto fd = sys_open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (!fd) {
            ::rmdir(path.c_str());
            return std::unexpected(std::move(fd).error());
        }
        // The file-creation mask may have taken bits the owner needs.
        TRY(sys_fchmod(fd->get(), kPrivateDirMode));
        return FreshDirectory{std::move(path), std::move(*fd)};
    }
}

Result<UniqueFd> create_file_at(int dir, const char* name, mode_t mode) {
    // Only owner bits are asked for at creation: with `mode` 0644 the file starts at no more than
    // 0600, and the fchmod then sets 0644 past the file-creation mask.
    const int fd = openat_retrying(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode & 0600);
    if (fd < 0) return fail_errno();
    UniqueFd file(fd);
    TRY(sys_fchmod(file.get(), mode));
    return file;
}

Result<UniqueFd> create_directory_at(int dir, const char* name, mode_t mode) {
    if (::mkdirat(dir, name, mode & 0700) != 0) return fail_errno();
    UniqueFd folder = TRY(open_directory_at(dir, name));
    TRY(sys_fchmod(folder.get(), mode));
    return folder;
}

Result<UniqueFd> open_directory_at(int dir, const char* name) {
    const int fd = openat_retrying(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) return fail_errno();
    return UniqueFd(fd);
}

Result<void> remove_tree_at(int dir, const char* name) {
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return fail_errno();
    }
    if (S_ISDIR(st.st_mode)) {
        const UniqueFd folder = TRY(open_directory_at(dir, name));
        // The names are collected before the first removal, so deleting entries cannot disturb the
        // listing. Each level keeps one descriptor open while it recurses.
        for (const std::string& entry : TRY(list_directory_at(folder.get())))
            TRY(remove_tree_at(folder.get(), entry.c_str()));
        if (::unlinkat(dir, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return fail_errno();
        return {};
    }
    if (::unlinkat(dir, name, 0) != 0 && errno != ENOENT) return fail_errno();
    return {};
}

Result<void> remove_tree(const fs::path& path) {
    const fs::path parent = path.parent_path();
    // A bare name such as "x" has an empty parent, so the current folder is opened. A missing
    // parent means there is nothing to remove.
    const int fd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return {};
        return fail_errno();
    }
    const UniqueFd dir(fd);
    return remove_tree_at(dir.get(), path.filename().c_str());
}

}  // namespace zvm::base
