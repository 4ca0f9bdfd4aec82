// The install identity of a long-term store: who owns it (a user name) and the founder id, a UUIDv7
// that names the store for its whole life and is bound into the AAD of every log frame.
//
// identity.json in the persist root holds the identity sealed with the store key, as one compact JSON
// object without a trailing line feed (an `IdentityEnvelope`):
//
//   {"version":1,"nonce_b64":"<16 chars>","ciphertext_b64":"<Base64>"}
//
// The ciphertext is ChaCha20-Poly1305 (crypto.hpp) of the identity's compact JSON
// {"username":"...","founder_id":"..."} under the AAD "founder-identity". Reading it back with a key
// also proves that the key is the store's key. The same envelope shape seals LMDB values and
// encrypted blob files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "zvm_install/foundation/crypto.hpp"
#include "zvm_install/groundwork.hpp"

namespace zvm::install {

inline constexpr std::string_view kIdentityCorrupt = "install identity is corrupt";
inline constexpr std::string_view kIdentityAad = "founder-identity";
inline constexpr std::uint32_t kIdentityEnvelopeVersion = 1;

// Written when a store is created.
struct InstallIdentity {
    std::string username;
    std::string founder_id;  // canonical lower-case hyphenated UUIDv7 text, 36 characters

    // An identity for `username` with a founder id made now. Errors: "random generation failed".
    [[nodiscard]] static Result<InstallIdentity> create(std::string username);

    // Compact JSON, members username then founder_id. Errors: the writer's text (username not UTF-8).
    [[nodiscard]] Result<std::string> to_json() const;
};

// The identity as read back: both members required, other members ignored.
struct PersonRecord {
    std::string username;
    std::string founder_id;

    // Errors: descriptive JSON reader texts.
    [[nodiscard]] static Result<PersonRecord> parse(std::string_view json);
};

// A sealed value on disk: version (1 when written, ignored when read) and the pair encrypt returns.
struct IdentityEnvelope {
    std::uint32_t version = kIdentityEnvelopeVersion;
    std::string nonce_b64;
    std::string ciphertext_b64;

    [[nodiscard]] static IdentityEnvelope seal(EncryptedPair pair);

    // Compact JSON, members version, nonce_b64, ciphertext_b64. Errors: the writer's text.
    [[nodiscard]] Result<std::string> to_json() const;
    // Errors: descriptive JSON reader texts (version must be an unsigned 32-bit integer, the two
    // texts strings).
    [[nodiscard]] static Result<IdentityEnvelope> parse(std::string_view json);
};

// persist root/identity.json.
[[nodiscard]] std::filesystem::path identity_path(const std::filesystem::path& persist_root);

// Seals the identity with the store key and writes identity.json with write_private (0600, replacing
// an existing file, flushed to stable storage). Errors: "random generation failed",
// "encryption failed", the writer's text, the operating system's text.
[[nodiscard]] Result<void> write_identity(const std::filesystem::path& persist_root,
                                          const InstallIdentity& identity, const Key32& store_key);

// Reads and opens identity.json. Errors: the operating system's text (missing, unreadable);
// kIdentityCorrupt (not an envelope, or the plaintext is not a record); "corrupt nonce",
// "corrupt ciphertext", "decryption failed" (wrong key, another store's file, edited file).
[[nodiscard]] Result<PersonRecord> read_identity(const std::filesystem::path& persist_root,
                                                 const Key32& store_key);

}  // namespace zvm::install
