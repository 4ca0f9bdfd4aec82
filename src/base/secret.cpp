#include "base/secret.hpp"

#include <openssl/crypto.h>

#include <algorithm>

namespace zvm::base {

void wipe(void* data, std::size_t size) noexcept {
    if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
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
