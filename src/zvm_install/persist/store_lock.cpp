#include "zvm_install/persist/store_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/fileio.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;

fs::path lock_path(const fs::path& persist_root) {
    return persist_root / kStoreLockFile;
}

// flock(2) without waiting, retried on EINTR; errno tells a held lock (EWOULDBLOCK) from failure.
int try_flock(int fd, int operation) {
    int rc;
    do {
        rc = ::flock(fd, operation | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

}  // namespace

Result<StoreLock> StoreLock::take(const fs::path& persist_root) {
    // O_NONBLOCK: a FIFO planted under the name must not hold the start-up up.
    base::UniqueFd fd = TRY(base::sys_open(lock_path(persist_root).c_str(),
                                           O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, kPrivateFileMode));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return base::fail_errno();
    if (!S_ISREG(st.st_mode)) return base::fail(base::os_error_text(EINVAL));
    if (try_flock(fd.get(), LOCK_EX) != 0) {
        if (errno == EWOULDBLOCK) return fail(std::string(kStoreInUse));
        return base::fail_errno();
    }
    TRY(base::sys_fchmod(fd.get(), kPrivateFileMode));
    return StoreLock(std::move(fd));
}

bool store_lock_held(const fs::path& persist_root) {
    const auto fd = base::sys_open(lock_path(persist_root).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!fd) return false;
    // A shared lock is refused exactly while someone holds the exclusive one; it is given back at once.
    if (try_flock(fd->get(), LOCK_SH) != 0) return errno == EWOULDBLOCK;
    (void)::flock(fd->get(), LOCK_UN);
    return false;
}

}  // namespace zvm::install
