// Small random draws (nonces) without a system call each: a reserve of the operating system's
// random bytes per thread, refilled kReserveSize bytes at a time through fill_os_random.
//
// Every byte is handed out once and wiped from the reserve. A child made by fork(2) drops the reserve
// it inherited, so a parent and its child never hand out the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zvm::base {

inline constexpr std::size_t kReserveSize = 1024;
// Larger draws go to fill_os_random directly.
inline constexpr std::size_t kReserveDraw = 64;

// Fills `out` with random bytes never handed out before; false when the source fails. Thread-safe.
[[nodiscard]] bool draw_os_random(std::span<std::uint8_t> out) noexcept;

}  // namespace zvm::base
