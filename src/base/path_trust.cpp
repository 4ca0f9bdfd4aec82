#include "base/path_trust.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "base/os_error.hpp"

namespace zvm::base {
namespace {

namespace fs = std::filesystem;

bool open_to_others(const struct stat& st, uid_t self) {
    if (st.st_uid != self && st.st_uid != 0) return true;
    if (S_ISLNK(st.st_mode)) return false;  // a link's own mode means nothing; its folder is examined
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return false;
    return !(S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0 && st.st_uid == 0);
}

// The entry and each folder above it, not following a final link.
Result<std::optional<fs::path>> first_open_entry(fs::path path, uid_t self) {
    for (;;) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return fail_errno();
        if (open_to_others(st, self)) return path;
        if (!path.has_relative_path()) return std::nullopt;  // "/" itself has been examined
        path = path.parent_path();
    }
}

}  // namespace

Result<std::optional<fs::path>> first_entry_open_to_others(const fs::path& path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec).lexically_normal();
    if (ec) return fail(ec.message());
    const uid_t self = ::getuid();
    fs::path written = absolute;
    if (!written.has_filename()) written = written.parent_path();  // a trailing separator
    if (auto open = TRY(first_open_entry(written, self))) return open;
    const fs::path real = fs::canonical(absolute, ec);
    if (ec) return fail(ec.message());
    return first_open_entry(real, self);
}

}  // namespace zvm::base
