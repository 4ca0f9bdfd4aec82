// Owning containers for secret material: keys, phrases, decrypted payloads, the key hand-over text.
//
// Every type here is move-only, overwrites its storage with zeros when destroyed and when moved
// from, and has no stream or format support: the bytes are reached only through `expose()`, the one
// call to grep for when auditing where secrets go.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zvm::base {

// Overwrites memory in a way the optimiser may not remove.
void wipe(void* data, std::size_t size) noexcept;

// Constant-time equality of two byte ranges (false when the sizes differ; the sizes are not secret).
[[nodiscard]] bool constant_time_equal(std::span<const std::uint8_t> a,
                                       std::span<const std::uint8_t> b) noexcept;

// A growable secret byte buffer.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size) : bytes_(size) {}
    explicit SecretBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
    ~SecretBytes() { clear(); }

    SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.clear(); }
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;

    [[nodiscard]] std::span<const std::uint8_t> expose() const noexcept { return bytes_; }
    [[nodiscard]] std::span<std::uint8_t> expose_mut() noexcept { return bytes_; }
    [[nodiscard]] std::string_view expose_text() const noexcept {
        return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
    }
    [[nodiscard]] std::size_t size() const noexcept { return bytes_.size(); }
    [[nodiscard]] bool empty() const noexcept { return bytes_.empty(); }

    // Growth never leaves an unwiped copy behind: the old storage is wiped before it is released.
    void append(std::span<const std::uint8_t> bytes);
    // Makes room for `capacity` bytes in all (moving the bytes held, and wiping their old storage).
    void reserve(std::size_t capacity) { reserve_wiping(capacity); }
    void append(std::string_view text);
    // Wipes and empties the buffer (capacity is released).
    void clear() noexcept;

private:
    void reserve_wiping(std::size_t capacity);
    std::vector<std::uint8_t> bytes_;
};

// A fixed-size secret, most often a 32-byte symmetric or X25519 private key.
template <std::size_t N>
class SecretArray {
public:
    SecretArray() noexcept : bytes_{} {}
    explicit SecretArray(std::span<const std::uint8_t, N> bytes) noexcept {
        std::copy(bytes.begin(), bytes.end(), bytes_.begin());
    }
    ~SecretArray() { wipe(bytes_.data(), N); }

    SecretArray(SecretArray&& other) noexcept : bytes_(other.bytes_) { wipe(other.bytes_.data(), N); }
    SecretArray& operator=(SecretArray&& other) noexcept {
        if (this != &other) {
            bytes_ = other.bytes_;
            wipe(other.bytes_.data(), N);
        }
        return *this;
    }
    SecretArray(const SecretArray&) = delete;
    SecretArray& operator=(const SecretArray&) = delete;

    // An explicit copy, for the few places that must hold the same key twice.
    [[nodiscard]] SecretArray clone() const noexcept {
        return SecretArray(std::span<const std::uint8_t, N>(bytes_));
    }

    [[nodiscard]] std::span<const std::uint8_t, N> expose() const noexcept { return bytes_; }
    [[nodiscard]] std::span<std::uint8_t, N> expose_mut() noexcept { return bytes_; }
    static constexpr std::size_t size() noexcept { return N; }

    friend bool operator==(const SecretArray& a, const SecretArray& b) noexcept {
        return constant_time_equal(a.bytes_, b.bytes_);
    }

private:
    std::array<std::uint8_t, N> bytes_;
};

using Key32 = SecretArray<32>;

// Secret text (the long-term phrase, the key hand-over lines).
class SecretString {
public:
    SecretString() = default;
    explicit SecretString(std::string_view text)
        : bytes_(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) {}
    [[nodiscard]] std::string_view expose() const noexcept { return bytes_.expose_text(); }
    [[nodiscard]] std::size_t size() const noexcept { return bytes_.size(); }
    [[nodiscard]] bool empty() const noexcept { return bytes_.empty(); }
    void push_back(char c) { bytes_.append(std::string_view(&c, 1)); }
    void append(std::string_view text) { bytes_.append(text); }
    void clear() noexcept { bytes_.clear(); }

private:
    SecretBytes bytes_;
};

}  // namespace zvm::base
