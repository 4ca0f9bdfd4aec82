// Linux shows every process's state under /proc; macOS has no such folder. A test that reads it
// either checks the same thing another way where there is none, or skips there, saying why.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace zvm::test {

inline bool has_proc() {
    return std::filesystem::exists("/proc/self/status");
}

// The paths of the files this process holds open. /dev/fd lists the process's descriptors on Linux
// (a link to /proc/self/fd) and on macOS, where F_GETPATH names each one's file.
inline std::vector<std::filesystem::path> open_file_paths() {
    std::vector<std::filesystem::path> paths;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/fd", error)) {
        const int fd = std::atoi(entry.path().filename().c_str());
#if defined(__APPLE__)
        char path[PATH_MAX];
        if (::fcntl(fd, F_GETPATH, path) == 0) paths.emplace_back(path);
#else
        std::error_code link_error;
        const auto target =
            std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), link_error);
        if (!link_error) paths.push_back(target);
#endif
    }
    return paths;
}

}  // namespace zvm::test

// Skips the test where there is no /proc; `what` says what the test reads there.
#define ZVM_SKIP_WITHOUT_PROC(what) \
    if (!::zvm::test::has_proc()) GTEST_SKIP() << "this system has no /proc, where the test reads " << (what)
