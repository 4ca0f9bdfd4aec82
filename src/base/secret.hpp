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
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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
    // Selects the constructor that leaves the bytes unset.
    struct ForOverwrite {
        explicit ForOverwrite() = default;
    };
    static constexpr ForOverwrite for_overwrite{};

    SecretBytes() = default;
    // `size` zero bytes.
    explicit SecretBytes(std::size_t size);
    // `size` bytes of unspecified value, for a caller that writes every one of them next (a
    // decryption into the buffer): the memory is not zeroed first. They are wiped like any others.
    SecretBytes(std::size_t size, ForOverwrite);
    explicit SecretBytes(std::span<const std::uint8_t> bytes);
    ~SecretBytes() { clear(); }

    SecretBytes(SecretBytes&& other) noexcept
        : data_(std::move(other.data_)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;

    [[nodiscard]] std::span<const std::uint8_t> expose() const noexcept { return {data_.get(), size_}; }
    [[nodiscard]] std::span<std::uint8_t> expose_mut() noexcept { return {data_.get(), size_}; }
    [[nodiscard]] std::string_view expose_text() const noexcept {
        return {reinterpret_cast<const char*>(data_.get()), size_};
    }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }

    // Growth never leaves an unwiped copy behind: the old storage is wiped before it is released.
    void append(std::span<const std::uint8_t> bytes);
    // Makes room for `capacity` bytes in all (moving the bytes held, and wiping their old storage).
    void reserve(std::size_t capacity) { reserve_wiping(capacity); }
    void append(std::string_view text);
    // Wipes and empties the buffer (capacity is released).
    void clear() noexcept;

private:
    void reserve_wiping(std::size_t capacity);
    // Storage of capacity_ bytes (none while capacity_ is 0), of which the first size_ are held.
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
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
