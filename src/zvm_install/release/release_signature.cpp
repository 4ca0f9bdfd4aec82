/*
 * Builds the exact text that a release signature covers, and signs and verifies it with
 * libsodium's detached Ed25519 calls. Signing starts from a 32-byte seed that is expanded into a
 * key pair; checking goes from a parsed manifest through manifest_message to verify. Both
 * directions share the layout in message, so changing it invalidates signatures already made. Key
 * creation and verification each make sure that libsodium is initialised first.
 */
#include "zvm_install/release/release_signature.hpp"

#include <sodium.h>

#include <algorithm>

#include "base/base64.hpp"
#include "base/unicode_space.hpp"
#include "zvm_install/foundation/crypto.hpp"

namespace zvm::install::release_signature {
namespace {

// The header states its sizes without including sodium.h; a mismatch stops the build here instead
// of letting libsodium run past a buffer.
static_assert(crypto_sign_PUBLICKEYBYTES == kPublicKeySize);
static_assert(crypto_sign_SECRETKEYBYTES == 64);
static_assert(crypto_sign_SEEDBYTES == 32);
static_assert(crypto_sign_BYTES == kSignatureSize);

bool sodium_ready() {
    // sodium_init is thread-safe and may be called again; it only has to have succeeded once.
    static const bool ready = ::sodium_init() >= 0;
    return ready;
}

const unsigned char* bytes_of(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

std::string message(std::string_view artifact, std::string_view sha256, std::string_view version) {
    std::string text;
    // The 3 is for the line feeds between the four parts.
    text.reserve(kMessageContext.size() + artifact.size() + sha256.size() + version.size() + 3);
    text.append(kMessageContext).push_back('\n');
    text.append(artifact).push_back('\n');
    text.append(sha256).push_back('\n');
    text.append(version);
    return text;
}

std::string manifest_message(const release_site::ReleaseManifest& manifest) {
    std::string sha256(base::trim_unicode_space(manifest.sha256));
    std::transform(sha256.begin(), sha256.end(), sha256.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return message(manifest.artifact, sha256, manifest.version.value_or(""));
}

Result<SigningKey> SigningKey::from_seed(const Key32& seed) {
    if (!sodium_ready()) return fail(std::string(kSodiumUnavailable));
    SigningKey key;
    key.seed_ = seed.clone();
    ::crypto_sign_seed_keypair(key.public_key_.data(), key.secret_key_.expose_mut().data(),
                               key.seed_.expose().data());
    return key;
}

Result<SigningKey> SigningKey::generate() {
    const Key32 seed = TRY(random_bytes());
    return from_seed(seed);
}

// No readiness check is needed here: the constructor is private, and from_seed, which generate
// also goes through, fails before it hands out a key when libsodium is not ready.
std::string SigningKey::sign(std::string_view message) const {
    std::array<std::uint8_t, kSignatureSize> signature{};
    ::crypto_sign_detached(signature.data(), nullptr, bytes_of(message), message.size(),
                           secret_key_.expose().data());
    return base::base64_encode(signature);
}

bool verify(const PublicKey& key, std::string_view message, std::string_view signature) {
    if (!sodium_ready()) return false;
    std::array<std::uint8_t, kSignatureSize> bytes{};
    const auto size = base::base64_decoded_size(signature);
    // The decoded size is compared with 64 before decoding, so a text of another length is refused
    // before anything is written to the fixed array.
    if (!size || *size != bytes.size() || !base::base64_decode_to(signature, bytes)) return false;
    return ::crypto_sign_verify_detached(bytes.data(), bytes_of(message), message.size(), key.data()) == 0;
}

Result<void> check_manifest(const release_site::ReleaseManifest& manifest, const PublicKey& key) {
    // The order of the two tests keeps an empty optional from being read.
    if (!manifest.signature || !verify(key, manifest_message(manifest), *manifest.signature))
        return fail(std::string(kSignatureNotValid));
    return {};
}

}  // namespace zvm::install::release_signature
