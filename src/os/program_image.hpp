// A program read once into a copy that no other process can change, so that the program checked is
// the program started.
//
// Checking a program by its path and then starting it by that path leaves a window: between the
// read and exec's own lookup of the path, a process that can write the folder can rename another
// program over it, and one that can write the file can change its bytes in place. An image closes
// the window. The program is opened once (no final link followed, no waiting on a FIFO, a regular
// file only), its bytes are copied through that one descriptor into a private copy, the digest is
// taken of exactly the bytes copied, and a child is started from the copy (start_detached in
// process.hpp), never from the path again.
//
// Linux: the copy is an anonymous memory file (memfd), sealed against every write, shrink and grow
// once it is filled, so not even this process can change it; it has no name in any folder. exec
// reaches it as /proc/self/fd/N, which it opens before it closes the close-on-exec descriptor. (A
// system set to forbid executing memory files, vm.memfd_noexec 2, fails every such start with
// exec's error.)
// Elsewhere (macOS, which has no fexecve, and the POSIX build): the copy is a file 0700 in a fresh
// folder 0700 under this user's temporary folder (on macOS the per-user one, confstr
// _CS_DARWIN_USER_TEMP_DIR), a folder only this user can enter and which lies outside every folder
// the product writes; both are removed when the image is dropped (a child keeps running from a
// program whose name is gone). That copy is as safe as that folder: a process of this user that
// may write anywhere could change it, but such a process could also change this one.
//
// A running child holds its image: the memory file (Linux) or the unlinked copy (elsewhere) stays
// allocated, one program's size, while the child runs.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/os_error.hpp"
#include "base/result.hpp"
#include "base/sha256.hpp"

namespace zvm::os {

// Programs larger than this are refused (a planted sparse file must not fill memory).
inline constexpr std::uint64_t kMaxProgramBytes = std::uint64_t{512} << 20;

class ProgramImage {
public:
    // Copies the program at `program` into a new image. Errors: the operating system's text for
    // opening or reading it ("Too many levels of symbolic links" for a link); base::kNotRegularFile;
    // base::file_too_large_text(kMaxProgramBytes); the operating system's text for making the copy.
    [[nodiscard]] static base::Result<ProgramImage> load(const std::filesystem::path& program);

    ProgramImage(ProgramImage&& other) noexcept;
    ProgramImage& operator=(ProgramImage&&) = delete;
    ProgramImage(const ProgramImage&) = delete;
    ProgramImage& operator=(const ProgramImage&) = delete;
    // Removes the private copy (elsewhere than Linux); a child started from it keeps running.
    ~ProgramImage();

    // SHA-256 of the image's bytes.
    [[nodiscard]] const std::array<std::uint8_t, base::kSha256Size>& sha256() const noexcept {
        return digest_;
    }
    [[nodiscard]] std::uint64_t size() const noexcept { return size_; }

    // The path through which exec reaches the image, valid while the image lives.
    [[nodiscard]] const std::string& exec_path() const noexcept { return exec_path_; }

    // Writes the image's bytes to `destination` atomically (base::write_file_atomic's discipline),
    // with permission bits `mode`. Errors: the operating system's text.
    [[nodiscard]] base::Result<void> copy_to(const std::filesystem::path& destination, mode_t mode) const;

private:
    ProgramImage() = default;

    base::UniqueFd image_;  // read access to the copy
    std::array<std::uint8_t, base::kSha256Size> digest_{};
    std::uint64_t size_ = 0;
    std::string exec_path_;
    std::filesystem::path private_folder_;  // empty on Linux
};

}  // namespace zvm::os
