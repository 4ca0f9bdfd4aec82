#include "os/program_image.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>
#include <vector>

#include "base/fresh_directory.hpp"
#include "base/platform.hpp"
#include "base/record_read.hpp"
#include "base/temporary_file.hpp"

#if ZVM_LINUX_CALLS
#include <sys/mman.h>
#endif

namespace zvm::os {
namespace {

namespace fs = std::filesystem;
using base::fail;
using base::Result;
using base::UniqueFd;

constexpr std::size_t kCopyBufferSize = 1 << 16;
constexpr mode_t kPrivateProgramMode = 0700;
constexpr const char* kCopyName = "program";

// Copies what is left to read on `from` into `to`, hashing exactly the bytes copied; returns the
// number of bytes. A file that grows beyond kMaxProgramBytes while it is read is refused too.
Result<std::uint64_t> copy_hashed(int from, int to, base::Sha256& hasher) {
    std::vector<std::uint8_t> buffer(kCopyBufferSize);
    std::uint64_t total = 0;
    for (;;) {
        const std::size_t n = TRY(base::sys_read(from, buffer));
        if (n == 0) return total;
        total += n;
        if (total > kMaxProgramBytes) return fail(base::file_too_large_text(kMaxProgramBytes));
        const std::span<const std::uint8_t> piece(buffer.data(), n);
        hasher.update(piece);
        TRY(base::write_all(to, piece));
    }
}

#if ZVM_LINUX_CALLS
// MFD_EXEC (Linux 6.3): the memory file may be executed also where the system makes memory files
// non-executable by default (vm.memfd_noexec 1). Older kernels refuse the flag with EINVAL; their
// memory files are executable anyway.
constexpr unsigned kMemfdExec = 0x0010U;

// An anonymous memory file that can be sealed, open for writing (and so for reading).
Result<UniqueFd> create_sealable_copy() {
    constexpr unsigned kFlags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
    UniqueFd fd(::memfd_create("zvm-program", kFlags | kMemfdExec));
    if (!fd.valid() && errno == EINVAL) fd = UniqueFd(::memfd_create("zvm-program", kFlags));
    if (!fd.valid()) return base::fail_errno();
    // A process started without standard streams may get one of their numbers here, and the child's
    // streams are put in those places before exec opens the image: it keeps a number above them.
    if (fd.get() <= STDERR_FILENO) {
        UniqueFd above(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
        if (!above.valid()) return base::fail_errno();
        fd = std::move(above);
    }
    return fd;
}

// No write, shrink or grow from now on, through any descriptor, and no seal can be taken back.
Result<void> seal(int fd) {
    if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
        return base::fail_errno();
    return {};
}
#else
// This user's temporary folder: on macOS the per-user one that launchd gives every user, elsewhere
// TMPDIR or /tmp (a fresh folder 0700 in it is this user's alone).
fs::path private_temporary_root() {
#if defined(__APPLE__)
    char buffer[PATH_MAX];
    const std::size_t n = ::confstr(_CS_DARWIN_USER_TEMP_DIR, buffer, sizeof buffer);
    if (n > 0 && n <= sizeof buffer) return fs::path(buffer);
#endif
    std::error_code ignored;
    fs::path root = fs::temp_directory_path(ignored);
    return root.empty() ? fs::path("/tmp") : root;
}
#endif

}  // namespace

Result<ProgramImage> ProgramImage::load(const fs::path& program) {
    const UniqueFd source = TRY(base::open_record(program));
    struct stat st {};
    if (::fstat(source.get(), &st) != 0) return base::fail_errno();
    if (static_cast<std::uint64_t>(st.st_size) > kMaxProgramBytes)
        return fail(base::file_too_large_text(kMaxProgramBytes));
    // open_record opened without waiting; reading a regular file never waits anyway, but a read
    // that would is not a reason to fail.
    ::fcntl(source.get(), F_SETFL, ::fcntl(source.get(), F_GETFL) & ~O_NONBLOCK);

    ProgramImage image;
    base::Sha256 hasher;
#if ZVM_LINUX_CALLS
    UniqueFd copy = TRY(create_sealable_copy());
    image.size_ = TRY(copy_hashed(source.get(), copy.get(), hasher));
    TRY(seal(copy.get()));
    image.exec_path_ = "/proc/self/fd/" + std::to_string(copy.get());
    image.image_ = std::move(copy);
#else
    const base::FreshDirectory folder =
        TRY(base::create_fresh_directory(private_temporary_root(), "zvm-program"));
    image.private_folder_ = folder.path;
    UniqueFd copy = TRY(base::create_file_at(folder.fd.get(), kCopyName, kPrivateProgramMode));
    image.size_ = TRY(copy_hashed(source.get(), copy.get(), hasher));
    // Read access stays; the writer is closed before anything runs the copy (exec refuses a file
    // open for writing).
    const int reader = ::openat(folder.fd.get(), kCopyName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (reader < 0) return base::fail_errno();
    image.image_ = UniqueFd(reader);
    TRY(copy.close());
    image.exec_path_ = (folder.path / kCopyName).native();
#endif
    image.digest_ = hasher.finish();
    return image;
}

ProgramImage::ProgramImage(ProgramImage&& other) noexcept
    : image_(std::move(other.image_)),
      digest_(other.digest_),
      size_(other.size_),
      exec_path_(std::move(other.exec_path_)),
      private_folder_(std::exchange(other.private_folder_, fs::path())) {}

ProgramImage::~ProgramImage() {
    image_.reset();
    if (!private_folder_.empty()) (void)base::remove_tree(private_folder_);
}

Result<void> ProgramImage::copy_to(const fs::path& destination, mode_t mode) const {
    base::TemporaryFile file =
        TRY(base::TemporaryFile::create(destination.parent_path(), destination.filename().native(), mode));
    std::vector<std::uint8_t> buffer(kCopyBufferSize);
    for (std::uint64_t offset = 0;;) {
        const std::size_t n = TRY(base::sys_pread(image_.get(), buffer, offset));
        if (n == 0) break;
        TRY(file.write(std::span(buffer).first(n)));
        offset += n;
    }
    return file.commit_to(destination);
}

}  // namespace zvm::os
