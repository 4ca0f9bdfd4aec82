// Test fixtures for real files: a fresh temporary folder, and a HOME that points into one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zvm::test {

// A fresh folder under the system temporary folder, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
    [[nodiscard]] std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

private:
    std::filesystem::path path_;
};

// Points HOME at a fresh temporary folder for the life of the object and restores the previous
// value afterwards, so that no test ever reads or writes the real home folder.
class ScopedHome {
public:
    ScopedHome();
    ~ScopedHome();
    ScopedHome(const ScopedHome&) = delete;
    ScopedHome& operator=(const ScopedHome&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return dir_.path(); }

private:
    TempDir dir_;
    std::optional<std::string> previous_;
};

// Reads a whole file as bytes in a string (test convenience; fails the test when unreadable).
std::string read_file_or_fail(const std::filesystem::path& path);
// Writes a whole file (test convenience).
void write_file_or_fail(const std::filesystem::path& path, std::string_view bytes);
// The permission bits of a path (mode & 07777).
unsigned mode_of(const std::filesystem::path& path);

}  // namespace zvm::test
