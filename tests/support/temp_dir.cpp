/*
 * Gives tests a folder of their own that is removed with its contents, a temporary HOME, and file
 * helpers that report failures to the test. ScopedHome changes HOME for the whole process and puts
 * the earlier state back when it ends.
 */
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace zvm::test {

TempDir::TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "zvm-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so templ then holds the real name.
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests make folders 0500 or files unreadable at times; give the owner access back first.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Runs before the iterator steps on, so a closed folder can be entered next. Links are
        // left out because chmod would follow them to their targets.
        if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    ::chmod(path_.c_str(), 0700);
    // With ec, a failed removal does not throw out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

ScopedHome::ScopedHome() {
    if (const char* home = std::getenv("HOME")) previous_ = home;
    ::setenv("HOME", dir_.path().c_str(), 1);
}

ScopedHome::~ScopedHome() {
    if (previous_) {
        ::setenv("HOME", previous_->c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
}

std::string read_file_or_fail(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file_or_fail(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    ASSERT_TRUE(out.good()) << "cannot write " << path;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

unsigned mode_of(const std::filesystem::path& path) {
    struct stat st {};
    // lstat reads a link itself, not its target. The failure value cannot be a real mode, since
    // those are masked to 07777.
    if (::lstat(path.c_str(), &st) != 0) return 0xFFFFFFFFu;
    return st.st_mode & 07777u;
}

}  // namespace zvm::test
