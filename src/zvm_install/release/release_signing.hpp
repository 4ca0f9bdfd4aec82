// The maintainer's side of release signatures (the program zvm-release-sign): making a key pair,
// and signing the release manifest that the packaging script wrote beside its archive.
//
// The signing key is the 32-byte seed as 64 hex digits, read from ZVM_RELEASE_SIGNING_KEY (set, valid
// UTF-8, not blank; trimmed) or else from the founder's long-term store under "release.signing_key",
// after asking for the long-term phrase as the other maintainer credentials are asked for. It is
// never printed and never put on a command line; only --generate prints a new one, once, for the
// maintainer to store.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "zvm_install/groundwork.hpp"

namespace zvm::install {

inline constexpr std::string_view kSigningKeyVariable = "ZVM_RELEASE_SIGNING_KEY";
inline constexpr std::string_view kSigningKeyLabel = "release.signing_key";

// "{where the key came from} is not 64 hex characters" (the variable's name or the store's label;
// never the value).
[[nodiscard]] std::string not_a_signing_key(std::string_view source);
// "archive sha256 mismatch (got {computed}, expected {manifest value as written})".
[[nodiscard]] std::string archive_sha256_mismatch(std::string_view computed, std::string_view expected);

// The signing key's seed. Errors: not_a_signing_key; those of load_long_term_secret (credentials.hpp).
[[nodiscard]] base::Result<Key32> load_signing_key();

// Signs the release manifest at `manifest_path`: reads it as remake does, checks that its sha256 is
// the digest of the archive it names in the same folder, loads the signing key (only then, so a
// wrong manifest never asks for the phrase), replaces the manifest atomically with the member
// "signature" added (its permissions kept) and prints "signature=written" and
// "public_key=<hex>". Errors: "{path}: " + the operating system's text for the manifest or the
// archive; those of ReleaseManifest::parse; archive_sha256_mismatch; those of load_signing_key and
// of the write.
[[nodiscard]] base::Result<void> sign_release_manifest(const std::filesystem::path& manifest_path);

// Makes a key pair from the operating system's random source and prints "signing_key=<hex seed>"
// and "public_key=<hex>". Errors: those of SigningKey::generate.
[[nodiscard]] base::Result<void> generate_signing_key();

}  // namespace zvm::install
