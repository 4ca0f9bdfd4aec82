#include "base/cpu_features.hpp"

namespace zvm::base {

#if defined(ZVM_X86_VECTORS)
bool cpu_has_avx2() noexcept {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

}  // namespace zvm::base
