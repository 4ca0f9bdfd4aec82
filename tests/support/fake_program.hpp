// Stand-ins for programs the system runs (osascript, security, ...): small shell scripts in a test
// folder, found through PATH.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zvm::test {

// Writes `dir`/`name` as an executable (0755) /bin/sh script with `body` after the "#!/bin/sh" line.
std::filesystem::path write_script(const std::filesystem::path& dir, std::string_view name,
                                   std::string_view body);

// Sets PATH for the life of the object and restores the previous value afterwards.
class ScopedPath {
public:
    enum class Mode {
        prepend,  // `dir` first, then the previous PATH
        only,     // `dir` alone: no other program is found by name
    };
    explicit ScopedPath(const std::filesystem::path& dir, Mode mode = Mode::prepend);
    ~ScopedPath();
    ScopedPath(const ScopedPath&) = delete;
    ScopedPath& operator=(const ScopedPath&) = delete;

private:
    std::optional<std::string> previous_;
};

}  // namespace zvm::test
