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

Result<UniqueFd> open_record(const std::filesystem::path& path) {
    UniqueFd fd = TRY(sys_open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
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
    // The size is a hint (the file may change while it is read); one byte beyond the limit tells a
    // file that grew past it.
    std::string bytes;
    std::size_t used = 0;
    std::size_t capacity = std::min(limit + 1, static_cast<std::size_t>(st.st_size) + 1);
    std::optional<std::string> error;
    for (;;) {
        bytes.resize_and_overwrite(capacity, [&](char* data, std::size_t size) {
            while (used < size) {
                auto n =
                    sys_read(fd.get(), std::span(reinterpret_cast<std::uint8_t*>(data) + used, size - used));
                if (!n) {
                    error = std::move(n).error();
                    break;
                }
                if (*n == 0) break;
                used += *n;
            }
            return used;
        });
        if (error) return fail(std::move(*error));
        if (used < capacity) return bytes;
        if (used > limit) return fail(file_too_large_text(limit));
        capacity = std::min(limit + 1, capacity * 2);
    }
}

}  // namespace zvm::base
