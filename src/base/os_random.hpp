// The operating system's cryptographically secure random source (getrandom on Linux, getentropy
// elsewhere: base/platform.hpp). No user-space generator sits in between: every call asks the kernel.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace zvm::base {

// The error of every operation that fails because the random source failed.
inline constexpr std::string_view kRandomGenerationFailed = "random generation failed";

// Fills `out` with fresh random bytes; false when the source fails (out then holds unspecified bytes,
// and errno says why).
// Thread-safe.
[[nodiscard]] bool fill_os_random(std::span<std::uint8_t> out) noexcept;

}  // namespace zvm::base
