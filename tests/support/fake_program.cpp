/*
 * Puts shell scripts on disk as runnable programs and swaps the process-wide PATH, so that a child
 * started by name picks up the script instead of the real program.
 */
#include "support/fake_program.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "support/temp_dir.hpp"

namespace zvm::test {

std::filesystem::path write_script(const std::filesystem::path& dir, std::string_view name,
                                   std::string_view body) {
    const std::filesystem::path path = dir / name;
    std::string text = "#!/bin/sh\n";
    text += body;
    text += "\n";
    write_file_or_fail(path, text);
    EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
    return path;
}

ScopedPath::ScopedPath(const std::filesystem::path& dir, Mode mode) {
    if (const char* path = std::getenv("PATH")) previous_ = path;
    std::string value = dir.string();
    // With dir /tmp/x and a previous PATH of /usr/bin this gives /tmp/x:/usr/bin. An unset PATH
    // adds no colon, because an empty entry would mean the current folder.
    if (mode == Mode::prepend && previous_) value += ":" + *previous_;
    ::setenv("PATH", value.c_str(), 1);
}

ScopedPath::~ScopedPath() {
    if (previous_) {
        ::setenv("PATH", previous_->c_str(), 1);
    } else {
        ::unsetenv("PATH");
    }
}

}  // namespace zvm::test
