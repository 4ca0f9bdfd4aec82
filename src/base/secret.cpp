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
    // The C library's memset, which is vectorised (OPENSSL_cleanse stores eight bytes at a time).
    // The empty asm statement takes the buffer's address and clobbers memory: the compiler must
    // assume the zeros are read, so it cannot drop the memset as a dead store, inlined or not.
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

SecretBytes::SecretBytes(std::size_t size) : SecretBytes(size, for_overwrite) {
    if (size_ != 0) std::memset(data_.get(), 0, size_);
}

SecretBytes::SecretBytes(std::size_t size, ForOverwrite) {
    if (size == 0) return;
    data_ = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    size_ = capacity_ = size;
}

SecretBytes::SecretBytes(std::span<const std::uint8_t> bytes) : SecretBytes(bytes.size(), for_overwrite) {
    if (size_ != 0) std::memcpy(data_.get(), bytes.data(), size_);
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        clear();
        data_ = std::move(other.data_);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

void SecretBytes::reserve_wiping(std::size_t capacity) {
    if (capacity <= capacity_) return;
    const std::size_t grown_capacity = std::max(capacity, capacity_ * 2);
    auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(grown_capacity);
    prefer_huge_pages(grown.get(), grown_capacity);
    if (size_ != 0) std::memcpy(grown.get(), data_.get(), size_);
    wipe(data_.get(), size_);
    data_ = std::move(grown);
    capacity_ = grown_capacity;
}

void SecretBytes::append(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    reserve_wiping(size_ + bytes.size());
    std::memcpy(data_.get() + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
}

void SecretBytes::append(std::string_view text) {
    append(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void SecretBytes::clear() noexcept {
    // The buffer never shrinks in place, so every secret byte it ever held lies below size().
    wipe(data_.get(), size_);
    data_.reset();
    size_ = 0;
    capacity_ = 0;
}

}  // namespace zvm::base
