#include "base/record_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>

namespace zvm::base {

std::string file_too_large_text(std::size_t limit) {
    return "file is larger than " + std::to_string(limit) + " bytes";
}

Result<UniqueFd> open_record(const std::filesystem::path& path, int access) {
    UniqueFd fd = TRY(sys_open(path.c_str(), access | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail_errno();
    if (!S_ISREG(st.st_mode)) return fail(std::string(kNotRegularFile));
    return fd;
}

Result<std::string> read_record(const std::filesystem::path& path, std::size_t limit) {
    const UniqueFd fd = TRY(open_record(path));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail_errno();
    if (static_cast<std::uint64_t>(st.st_size) > limit) return fail(file_too_large_text(limit));
    // The size is a hint (the file may change while it is read): a file that grew past the limit
    // shows as one byte beyond it.
    std::string bytes;
    if (!TRY(read_to_end(fd.get(), bytes, static_cast<std::size_t>(st.st_size), limit)))
        return fail(file_too_large_text(limit));
    return bytes;
}

}  // namespace zvm::base
