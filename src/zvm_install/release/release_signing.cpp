/*
 * Signs a release manifest in place and makes new signing keys. Signing goes from the manifest's
 * text to the archive beside it, then to the key and last to the rewritten manifest, so a failure
 * before the write leaves the manifest as it was. The key arrives as hex text from the environment
 * or the long-term store, and both sources share one decoding step.
 */
#include "zvm_install/release/release_signing.hpp"

#include <cstdio>

#include "base/fileio.hpp"
#include "base/hex.hpp"
#include "base/record_read.hpp"
#include "base/sha256.hpp"
#include "zvm_install/foundation/crypto.hpp"
#include "zvm_install/installer/status.hpp"
#include "zvm_install/release/credentials.hpp"
#include "zvm_install/release/release_signature.hpp"
#include "zvm_install/release/release_site.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;

Result<Key32> seed_from_hex(std::string_view text, std::string_view source) {
    // hex_decode's own errors would say what is wrong with the digits; one text that names the
    // source and nothing of the value is all a maintainer needs.
    auto bytes = hex_decode_secret(text);
    if (!bytes) return fail(not_a_signing_key(source));
    // Valid hex can still have the wrong length, such as 62 digits for 31 bytes, so the conversion
    // to a key is given the same error text.
    return key_from_secret(*bytes, not_a_signing_key(source));
}

std::string with_path(const fs::path& path, std::string_view error) {
    return path.string() + ": " + std::string(error);
}

}  // namespace

std::string not_a_signing_key(std::string_view source) {
    return std::string(source) + " is not 64 hex characters";
}

std::string archive_sha256_mismatch(std::string_view computed, std::string_view expected) {
    return "archive sha256 mismatch (got " + std::string(computed) + ", expected " + std::string(expected) +
           ")";
}

Result<Key32> load_signing_key() {
    // A value found in the variable decides the outcome: when it is not a key, its error is
    // returned and the store is not tried.
    if (auto value = environment_value(kSigningKeyVariable))
        return seed_from_hex(value->expose(), kSigningKeyVariable);
    const SecretString stored = TRY(load_long_term_secret(kSigningKeyLabel));
    return seed_from_hex(stored.expose(), kSigningKeyLabel);
}

Result<void> sign_release_manifest(const fs::path& manifest_path) {
    auto text = read_record(manifest_path);
    if (!text) return fail(with_path(manifest_path, text.error()));
    const auto manifest = TRY(release_site::ReleaseManifest::parse(*text));

    // parse has refused an artifact with a path separator or "..", so this path stays in the
    // manifest's folder.
    const fs::path archive = manifest_path.parent_path() / manifest.artifact;
    auto digest = sha256_file(archive);
    if (!digest) return fail(with_path(archive, digest.error()));
    if (!release_site::digest_matches(*digest, manifest.sha256))
        return fail(archive_sha256_mismatch(*digest, manifest.sha256));

    const Key32 seed = TRY(load_signing_key());
    const auto key = TRY(release_signature::SigningKey::from_seed(seed));
    // The computed digest is signed, not the manifest's spelling of it, because digest_matches
    // also accepts upper case and surrounding white space while message needs plain lower-case
    // hex.
    const std::string message =
        release_signature::message(manifest.artifact, *digest, manifest.version.value_or(""));
    const std::string signature = key.sign(message);

    // The signature goes into the original text, since ReleaseManifest does not hold members it
    // does not know and they would be lost.
    const std::string signed_text = TRY(release_site::with_signature(*text, signature));
    TRY(replace_file_atomic(manifest_path, signed_text));
    print_status("signature", "written");
    print_status("public_key", hex_encode(key.public_key()));
    return {};
}

Result<void> generate_signing_key() {
    const auto key = TRY(release_signature::SigningKey::generate());
    // The lines contain the seed, so they are put together in a secret buffer and not in a
    // std::string.
    SecretString lines("signing_key=");
    lines.append(hex_encode_secret(key.seed().expose()).expose());
    lines.append("\npublic_key=");
    lines.append(hex_encode(key.public_key()));
    lines.push_back('\n');
    std::fwrite(lines.expose().data(), 1, lines.size(), stdout);
    std::fflush(stdout);
    return {};
}

}  // namespace zvm::install
