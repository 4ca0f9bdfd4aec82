// A ceiling on the size of files this process writes (RLIMIT_FSIZE), for tests of writes that run
// out of room: a write reaching the ceiling is cut short and the next one fails with "File too
// large", as on a full disk. SIGXFSZ is ignored meanwhile (by default it ends the process). The
// previous limit and handler come back when the object goes.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <cstdint>

namespace zvm::test {

class FileSizeLimit {
public:
    explicit FileSizeLimit(std::uint64_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit previous_{};
    struct sigaction previous_action_ {};
};

}  // namespace zvm::test
