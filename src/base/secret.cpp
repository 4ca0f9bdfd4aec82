#include "base/secret.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/platform.hpp"

#if ZVM_LINUX_CALLS
#include <sys/mman.h>
#endif

namespace zvm::base {
namespace {

// A large buffer (a downloaded release archive) is asked to be backed by huge pages where the
// system offers them: filling 64 MiB of 4 KiB pages costs 16,384 page faults, which took as long
// as receiving and decrypting the bytes. Only the whole 2 MiB pages inside the buffer are advised;
// the advice is a hint and its failure changes nothing.
void prefer_huge_pages([[maybe_unused]] std::uint8_t* data, [[maybe_unused]] std::size_t size) noexcept {
#if ZVM_LINUX_CALLS
    constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
    constexpr std::size_t kWorthIt = std::size_t{8} << 20;
    if (size < kWorthIt) return;
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHugePage - 1);
    if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

}  // namespace

void wipe(void* data, std::size_t size) noexcept {
    if (data == nullptr || size == 0) return;
    // The library memset (vectorised; OPENSSL_cleanse stores eight bytes at a time, which made the
    // wipe of a decrypted message cost as much as a tenth of decrypting it). The empty asm statement
    // takes the buffer's address and clobbers memory, so the compiler must assume the zeros are read
    // and cannot drop the memset as a dead store, inlined or not.
    std::memset(data, 0, size);
    __asm__ __volatile__("" : : "r"(data) : "memory");
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
    if (a.size() != b.size()) return false;
    // Eight bytes per step, every difference OR-ed into one word that is tested once at the end: the
    // time depends on the size alone. The asm statement hides the accumulated value from the
    // optimiser, so it cannot stop early once a difference is set.
    const std::uint8_t* x = a.data();
    const std::uint8_t* y = b.data();
    std::size_t left = a.size();
    std::uint64_t difference = 0;
    for (; left >= 8; left -= 8, x += 8, y += 8) {
        std::uint64_t u, v;
        std::memcpy(&u, x, 8);
        std::memcpy(&v, y, 8);
        difference |= u ^ v;
        __asm__("" : "+r"(difference));
    }
    for (; left > 0; --left, ++x, ++y) {
        difference |= static_cast<std::uint64_t>(*x ^ *y);
        __asm__("" : "+r"(difference));
    }
    return difference == 0;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        clear();
        bytes_ = std::move(other.bytes_);
        other.clear();
    }
    return *this;
}

void SecretBytes::reserve_wiping(std::size_t capacity) {
    if (capacity <= bytes_.capacity()) return;
    std::vector<std::uint8_t> grown;
    grown.reserve(std::max(capacity, bytes_.capacity() * 2));
    prefer_huge_pages(grown.data(), grown.capacity());
    grown.assign(bytes_.begin(), bytes_.end());
    clear();
    bytes_ = std::move(grown);
}

void SecretBytes::append(std::span<const std::uint8_t> bytes) {
    reserve_wiping(bytes_.size() + bytes.size());
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

void SecretBytes::append(std::string_view text) {
    append(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void SecretBytes::clear() noexcept {
    // The buffer never shrinks in place, so every secret byte it ever held lies below size().
    wipe(bytes_.data(), bytes_.size());
    bytes_.clear();
    bytes_.shrink_to_fit();
}

}  // namespace zvm::base
