#include "base/sha256.hpp"

#include <fcntl.h>
#include <openssl/evp.h>

#include <new>
#include <utility>

#include "base/bytes.hpp"
#include "base/hex.hpp"
#include "base/os_error.hpp"

namespace zvm::base {
namespace {

// The algorithm is fetched once per process: an implicit fetch on every init costs a lock and a lookup.
const EVP_MD* sha256_md() {
    static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

// The calling thread's hasher for digests of one buffer: update and finish, which starts it over.
Sha256& thread_hasher() {
    thread_local Sha256 hasher;
    return hasher;
}

}  // namespace

std::array<std::uint8_t, kSha256Size> sha256(std::span<const std::uint8_t> bytes) {
    Sha256& hasher = thread_hasher();
    hasher.update(bytes);
    return hasher.finish();
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    return hex_encode(sha256(bytes));
}

std::string sha256_hex(std::string_view bytes) {
    return sha256_hex(byte_view(bytes));
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr || sha256_md() == nullptr || EVP_DigestInit_ex2(ctx_, sha256_md(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx_);
        throw std::bad_alloc();
    }
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(ctx_);
}

Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
    if (this != &other) {
        EVP_MD_CTX_free(ctx_);
        ctx_ = std::exchange(other.ctx_, nullptr);
    }
    return *this;
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
    if (EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) throw std::bad_alloc();
}

std::array<std::uint8_t, kSha256Size> Sha256::finish() {
    std::array<std::uint8_t, kSha256Size> digest{};
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx_, digest.data(), &size) != 1 || size != kSha256Size ||
        EVP_DigestInit_ex2(ctx_, sha256_md(), nullptr) != 1) {
        throw std::bad_alloc();
    }
    return digest;
}

std::string Sha256::finish_hex() {
    return hex_encode(finish());
}

Result<std::string> sha256_file(const std::filesystem::path& path) {
    const UniqueFd fd = TRY(sys_open(path.c_str(), O_RDONLY));
    return sha256_fd(fd.get());
}

Result<std::string> sha256_fd(int fd) {
#if defined(POSIX_FADV_SEQUENTIAL)
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);  // a hint; its outcome does not matter
#endif
    alignas(64) std::uint8_t buffer[kFileDigestBufferSize];
    Sha256 hasher;  // its own: a read error must not leave half a digest in a shared hasher
    for (;;) {
        const std::size_t n = TRY(sys_read(fd, buffer));
        if (n == 0) break;
        hasher.update(std::span(buffer, n));
    }
    return hasher.finish_hex();
}

}  // namespace zvm::base
