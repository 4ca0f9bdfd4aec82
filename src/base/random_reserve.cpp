#include "base/random_reserve.hpp"

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstring>

#include "base/os_random.hpp"
#include "base/secret.hpp"

namespace zvm::base {
namespace {

// Counts the forks this process came out of as a child: a reserve filled under another count was
// filled in the parent.
std::atomic<std::uint64_t> g_forks{0};

void count_fork_in_child() noexcept {
    g_forks.fetch_add(1, std::memory_order_relaxed);
}

struct Reserve {
    std::array<std::uint8_t, kReserveSize> bytes{};
    std::size_t used = kReserveSize;  // nothing left
    std::uint64_t forks = 0;
    ~Reserve() { wipe(bytes.data(), bytes.size()); }
};

}  // namespace

bool draw_os_random(std::span<std::uint8_t> out) noexcept {
    // The handler runs in the child of every fork(2); the child of posix_spawn runs nothing of ours
    // before its exec.
    static const bool fork_aware = ::pthread_atfork(nullptr, nullptr, count_fork_in_child) == 0;
    if (!fork_aware || out.size() > kReserveDraw) return fill_os_random(out);
    thread_local Reserve reserve;
    const std::uint64_t forks = g_forks.load(std::memory_order_relaxed);
    if (reserve.forks != forks) {
        reserve.used = kReserveSize;
        reserve.forks = forks;
    }
    if (kReserveSize - reserve.used < out.size()) {
        if (!fill_os_random(reserve.bytes)) return false;
        reserve.used = 0;
    }
    std::uint8_t* next = reserve.bytes.data() + reserve.used;
    std::memcpy(out.data(), next, out.size());
    wipe(next, out.size());
    reserve.used += out.size();
    return true;
}

}  // namespace zvm::base
