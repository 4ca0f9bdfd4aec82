#include "base/os_random.hpp"

#include <sys/random.h>  // getrandom on Linux; getentropy on macOS (glibc has it in unistd.h too)
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

#include "base/platform.hpp"

namespace zvm::base {

bool fill_os_random(std::span<std::uint8_t> out) noexcept {
    while (!out.empty()) {
#if ZVM_LINUX_CALLS
        // Blocks only until the kernel pool is first initialised; may return fewer bytes than asked.
        const ssize_t n = ::getrandom(out.data(), out.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        out = out.subspan(static_cast<std::size_t>(n));
#else
        const std::size_t n = std::min<std::size_t>(out.size(), 256);  // getentropy's limit per call
        if (::getentropy(out.data(), n) != 0) return false;
        out = out.subspan(n);
#endif
    }
    return true;
}

}  // namespace zvm::base
