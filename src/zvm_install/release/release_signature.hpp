// The maintainer's signature over a release, which remake checks against a public key built into
// the installer. It is Ed25519 (libsodium) over the message
//
//   "zvm.platform.release.v1" LF artifact LF sha256 LF version
//
// where artifact is the archive's file name, sha256 the archive's digest in lower-case hex and
// version the release version ("" when the manifest has none); no line feed follows the version.
// A signature therefore binds the archive's bytes (through the digest) to its name and version: the
// storage that serves the manifest and the archive cannot change either without the signing key,
// which never reaches it. The manifest carries the signature as Base64 (RFC 4648, padded) of the
// 64 signature bytes in its member "signature".
//
// The seed (32 bytes, from which libsodium derives the key pair) and the expanded secret key stay in
// wiped buffers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "zvm_install/groundwork.hpp"
#include "zvm_install/release/release_site.hpp"

namespace zvm::install::release_signature {

inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kSignatureSize = 64;
using PublicKey = std::array<std::uint8_t, kPublicKeySize>;

inline constexpr std::string_view kMessageContext = "zvm.platform.release.v1";
inline constexpr std::string_view kSignatureNotValid = "release manifest signature is not valid";
// libsodium could not set itself up (no usable random source or CPU feature probe failed).
inline constexpr std::string_view kSodiumUnavailable = "libsodium could not be initialised";

// The signed message of a release. `sha256` must already be lower-case hex.
[[nodiscard]] std::string message(std::string_view artifact, std::string_view sha256,
                                  std::string_view version);

// The signed message a manifest stands for: its artifact, its sha256 trimmed of white space and in
// lower case (the form remake compares the download with), and its version or "".
[[nodiscard]] std::string manifest_message(const release_site::ReleaseManifest& manifest);

// A key pair for signing.
class SigningKey {
public:
    // The key pair of a seed. Errors: kSodiumUnavailable.
    [[nodiscard]] static base::Result<SigningKey> from_seed(const Key32& seed);
    // A key pair from a fresh seed of the operating system's random source.
    // Errors: kRandomGenerationFailed, kSodiumUnavailable.
    [[nodiscard]] static base::Result<SigningKey> generate();

    [[nodiscard]] const PublicKey& public_key() const noexcept { return public_key_; }
    // The seed, which is what a maintainer stores (as 64 hex digits).
    [[nodiscard]] const Key32& seed() const noexcept { return seed_; }

    // The Base64 of the detached signature of `message`.
    [[nodiscard]] std::string sign(std::string_view message) const;

private:
    SigningKey() = default;
    Key32 seed_;
    base::SecretArray<64> secret_key_;
    PublicKey public_key_{};
};

// Whether `signature` is the Base64 (strict: canonical, padded, nothing around it) of exactly 64
// bytes that are a valid signature of `message` under `key`.
[[nodiscard]] bool verify(const PublicKey& key, std::string_view message, std::string_view signature);

// Checks a manifest's signature against the key. Errors: kSignatureNotValid (none, not text, not
// Base64 of 64 bytes, or not a signature of the manifest's message by this key).
[[nodiscard]] base::Result<void> check_manifest(const release_site::ReleaseManifest& manifest,
                                                const PublicKey& key);

}  // namespace zvm::install::release_signature
