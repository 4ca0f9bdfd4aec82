#include "os/executable_path.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace zvm::os {

std::optional<std::filesystem::path> running_executable_path() {
#if defined(__APPLE__)
    std::uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string path(size, '\0');
    if (_NSGetExecutablePath(path.data(), &size) != 0) return std::nullopt;
    // The path the program was started by, which may pass through links: the real file's path, as
    // /proc/self/exe gives it on Linux.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    std::filesystem::path real(resolved);
    std::free(resolved);
    return real;
#else
    std::string path(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
        if (n <= 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < path.size()) {
            path.resize(static_cast<std::size_t>(n));
            return std::filesystem::path(path);
        }
        path.resize(path.size() * 2);  // possibly cut short: try again with more room
    }
#endif
}

}  // namespace zvm::os
