#include "base/cpu_features.hpp"

#if defined(ZVM_X86_VECTORS) && defined(__APPLE__)
#include <sys/sysctl.h>

#include <cstddef>
#endif

namespace zvm::base {

#if defined(ZVM_X86_VECTORS)
namespace {

// Asked once. On Apple systems the kernel answers through sysctl: __builtin_cpu_supports needs the
// compiler runtime's processor record (__cpu_model), which the system's runtime library does not
// export. The sysctl reports 1 only when the processor has AVX2 and the system saves its registers.
bool ask_for_avx2() noexcept {
#if defined(__APPLE__)
    int value = 0;
    std::size_t size = sizeof value;
    return ::sysctlbyname("hw.optional.avx2_0", &value, &size, nullptr, 0) == 0 && size == sizeof value &&
           value != 0;
#else
    return __builtin_cpu_supports("avx2");
#endif
}

}  // namespace

bool cpu_has_avx2() noexcept {
    static const bool has = ask_for_avx2();
    return has;
}
#endif

}  // namespace zvm::base
