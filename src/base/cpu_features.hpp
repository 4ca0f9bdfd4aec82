// What the processor offers beyond the instructions the build assumes, asked once at run time. Code
// compiled for a wider instruction set (target attributes) is called only after asking. Only x86-64
// builds have such code (ZVM_X86_VECTORS); elsewhere, arm64 included, there is nothing to ask.
#pragma once

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ZVM_X86_VECTORS 1
#endif

namespace zvm::base {

#if defined(ZVM_X86_VECTORS)
// Whether the processor runs AVX2 instructions.
[[nodiscard]] bool cpu_has_avx2() noexcept;
#endif

}  // namespace zvm::base
