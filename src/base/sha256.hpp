// SHA-256 (FIPS 180-4) over OpenSSL: digests of a buffer, of bytes that arrive in pieces and of a
// file, as bytes or as 64 lower-case hexadecimal digits. Thread-safe: each thread reuses its own
// context for one-buffer digests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace zvm::base {

inline constexpr std::size_t kSha256Size = 32;
inline constexpr std::size_t kSha256HexSize = 64;
// sha256_file reads in pieces of this size and never holds more of the file.
inline constexpr std::size_t kFileDigestBufferSize = 65536;

// SHA-256 (FIPS 180-4). The digest itself cannot fail; should OpenSSL be unable to set up its
// context (out of memory), std::bad_alloc is thrown as for any failed allocation.
[[nodiscard]] std::array<std::uint8_t, kSha256Size> sha256(std::span<const std::uint8_t> bytes);
// SHA-256 as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string sha256_hex(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

// SHA-256 over bytes that arrive in pieces (a file read block by block, a body sent in segments).
// Digesting cannot fail; as for sha256, an OpenSSL context that cannot be set up (out of memory)
// throws std::bad_alloc. Move-only; each hasher owns its own context.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&& other) noexcept;
    Sha256& operator=(Sha256&& other) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    // The digest of everything given since construction or the last finish; starts over afterwards.
    [[nodiscard]] std::array<std::uint8_t, kSha256Size> finish();
    // The same as 64 lower-case hexadecimal digits.
    [[nodiscard]] std::string finish_hex();

private:
    ::evp_md_ctx_st* ctx_;
};

// SHA-256 of a file's bytes as 64 lower-case hexadecimal digits, streamed through a buffer of
// kFileDigestBufferSize bytes. Errors: the operating system's text for opening or reading the file.
[[nodiscard]] Result<std::string> sha256_file(const std::filesystem::path& path);
// The same for what is left to read on an open descriptor, for a caller that chose how to open it.
// Errors: the operating system's text for reading.
[[nodiscard]] Result<std::string> sha256_fd(int fd);

}  // namespace zvm::base
