// The release-signing vectors the tests share, computed outside this code base (Python's
// "cryptography" package): a key pair, a second key that signs nothing the tests trust, and one
// signed release.
#pragma once

#include <string_view>

#include "zvm_install/release/release_signature.hpp"

namespace zvm::test {

inline constexpr std::string_view kReleaseSeedHex =
    "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";
inline constexpr std::string_view kReleasePublicKeyHex =
    "79b5562e8fe654f94078b112e8a98ba7901f853ae695bed7e0e3910bad049664";
inline constexpr std::string_view kOtherReleaseSeedHex =
    "4242424242424242424242424242424242424242424242424242424242424242";

// The release: its archive's name and bytes, their SHA-256, and kReleaseSeedHex's signature over
// it with version "0.1.0".
inline constexpr std::string_view kReleaseArtifact = "zvm-basic-connector-macos-arm64.zip";
inline constexpr std::string_view kReleaseArchive = "archive bytes";
inline constexpr std::string_view kReleaseArchiveSha256 =
    "cc9c340301ad4ba5e54aa24b442ff938d1ed84f7f32c4c5a73773c58af37bd1b";
inline constexpr std::string_view kReleaseSignature =
    "h8Rj7Wu+4fGYy8XTc6NI6f2eNC0DHRc/SeqJk2p2cHNn4LdHq25AsdK6v0a2Z/ejgvy/6yLcf7quKbR52DSyCw==";

// The signing key of a seed given as 64 hex digits (a test failure if it is not one).
install::release_signature::SigningKey release_signing_key(std::string_view seed_hex);

}  // namespace zvm::test
