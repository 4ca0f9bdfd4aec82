// The OS vault: where the installer keeps every participant's wrap key (the 32-byte key of its
// persist store, the "connector persist password") so that it can start each Connector again
// without asking anyone, and forget them all at once on uninstall.
//
// Key hierarchy:
//   keychain item  service  <bundle_id_prefix>.test.connector, account "master-secret:test"
//                  data     the key-encryption key (KEK), 32 random bytes
//   list file      product root/test/participant-wrap-keys.v1.json, a ListEnvelope (0600, written
//                  atomically and flushed):
//                  {"schema":"zvm.vault.participant-keys-envelope.v1","version":1,
//                   "nonce_b64":"...","ciphertext_b64":"..."}
//   sealed inside  ChaCha20-Poly1305 under the KEK, AAD "zvm.vault.participant-keys.v1", of the
//                  KeyStore: {"schema":"zvm.vault.participant-keys.v1","keys":{"<install id>":"<64
//                  hex>",...}} (compact, install ids in ascending byte order; every copy of the values is
//                  wiped)
//
// States: absent (no item, no file), ready (item holds the KEK; the file holds the list, or is absent
// while the list is empty), legacy (an older installer kept the plain KeyStore JSON in the item). The
// first load of a legacy item seals its list into the file and then puts a fresh KEK in the item.
//
// The unlocked state (list and KEK) is cached once per process behind one lock, held for the whole
// of each operation, keychain and file work included. An operation that leaves by an exception while
// holding it breaks the lock: every later operation fails with kVaultCacheUnavailable. Nothing guards
// the item or the file against a second process.
//
// The keychain is os::keychain(); the `security` command line tool is run where the vault says so,
// and its absence or failure is ignored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "os/keychain.hpp"
#include "zvm_install/groundwork.hpp"

namespace zvm::install {

inline constexpr std::string_view kVaultCacheUnavailable = "vault cache is unavailable";
inline constexpr std::string_view kVaultItemMissing = "os vault item is missing";
inline constexpr std::string_view kVaultAccessCanceled = "persist password access was canceled";
inline constexpr std::string_view kVaultUnavailablePrefix = "os vault is unavailable: ";  // + status text
inline constexpr std::string_view kVaultKeyLengthWrong = "os vault network key length is wrong";
inline constexpr std::string_view kWrapKeyListCorrupt = "sealed wrap-key list is corrupt";
inline constexpr std::string_view kWrapKeyEnvelopeSchemaWrong =
    "sealed wrap-key list schema is not this installer";
inline constexpr std::string_view kWrapKeyListSchemaWrong = "wrap-key list schema is not this installer";
inline constexpr std::string_view kWrapKeyExists = "connector persist password already exists; remake first";
inline constexpr std::string_view kWrapKeyLengthWrong = "connector persist password length is wrong";
// "wrapping key for {install id} is missing from the sealed vault list"
[[nodiscard]] std::string wrap_key_missing(std::string_view install_id);

// Creating a wrap key while the network item is missing keeps an old list file aside (no key opens it
// now, but the item may come back, with every wrap key the list holds) as the list's path followed
// by kKeptListInfix and the UTC time ("...json.kept-20261218T053000Z"), 0600, and prints
// kept_list_notice of it on standard error, naming the participants installed here (the list is
// sealed whole: they are the ones whose wrap keys it holds). delete_network_vault removes kept lists.
inline constexpr std::string_view kKeptListInfix = ".kept-";
// "os vault item is missing; kept the sealed wrap-key list as {path} (participants: {id}, {id})", or
// "(participants: none installed here)".
[[nodiscard]] std::string kept_list_notice(std::string_view kept_path,
                                           const std::vector<std::string>& participants);

inline constexpr std::string_view kKeyStoreSchema = "zvm.vault.participant-keys.v1";
inline constexpr std::string_view kListEnvelopeSchema = "zvm.vault.participant-keys-envelope.v1";
inline constexpr std::uint32_t kListEnvelopeVersion = 1;
inline constexpr std::string_view kNetworkAccount = "master-secret:test";
inline constexpr std::string_view kLegacyPlatformAccount = "master-secret:platform:connector";
inline constexpr std::string_view kSecurityProgram = "security";

// bundle_id_prefix + ".test.connector": the network item's service.
[[nodiscard]] std::string network_service();
// bundle_id_prefix + ".platform.connector": the legacy platform item's service.
[[nodiscard]] std::string legacy_platform_service();

// Makes a new random wrap key for the install and seals it into the list. On a machine without the
// network item a new KEK is made and stored first, after an old list file is kept aside (above).
// Errors: kVaultCacheUnavailable; "random generation failed"; kWrapKeyExists (nothing changes);
// those of loading the vault (below) except kVaultItemMissing; those of writing the list ("HOME is
// not set", the operating system's text, "encryption failed") and of storing the KEK; those of
// keeping an old list (the operating system's text, "not a regular file").
//
// Loading the vault: kVaultItemMissing, kVaultAccessCanceled, kVaultUnavailablePrefix + status text,
// kVaultKeyLengthWrong, the operating system's text (list file unreadable), kWrapKeyListCorrupt,
// kWrapKeyEnvelopeSchemaWrong, "corrupt nonce", "corrupt ciphertext", "decryption failed",
// kWrapKeyListSchemaWrong; for a legacy item also those of writing the list and storing the KEK.
[[nodiscard]] Result<Key32> create_for_install(std::string_view install_id);

// The install's wrap key. Errors: kVaultCacheUnavailable; those of loading the vault;
// wrap_key_missing(install_id); "hex length is not even", "hex contains a non-hex character";
// kWrapKeyLengthWrong.
[[nodiscard]] Result<Key32> unseal_for_install(std::string_view install_id);

// Forgets the install's wrap key (absent is fine); an emptied list removes the file, keeping the KEK.
// Succeeds without doing anything when the vault cannot be loaded (for example no item). When the
// list cannot be written (a full disk), the file still holds the key, but this process remembers the
// deletion: every later write of the list here, by create_for_install or delete_for_install, leaves
// the entry out too.
// Errors: kVaultCacheUnavailable; those of writing the list.
[[nodiscard]] Result<void> delete_for_install(std::string_view install_id);

// The install ids the sealed list holds a wrap key for, in ascending order. Errors: kVaultCacheUnavailable;
// those of loading the vault.
[[nodiscard]] Result<std::vector<std::string>> installs_with_wrap_keys();

// Forgets everything: the cache, the network item (through the `security` tool when the keychain
// answers -25244), the list file and the kept lists beside it, and the legacy platform item.
// Errors: kVaultCacheUnavailable; map_vault_error of a delete status other than 0, -25300, -25244.
[[nodiscard]] Result<void> delete_network_vault();
// The same for the network item of another keychain service (one an install recorded under another
// bundle id prefix).
[[nodiscard]] Result<void> delete_network_vault(std::string_view service);

// Runs `security delete-generic-password` for the legacy platform item. Never fails.
void delete_legacy_platform_item();

// Whether a keychain account is one this system writes: "master-secret:test", "master-secret",
// "master-secret:test:" followed by anything, "master-secret:platform:connector".
[[nodiscard]] bool account_is_ours(std::string_view account);

// A non-zero keychain status as a message: kVaultItemMissing (-25300), kVaultAccessCanceled (-128),
// otherwise kVaultUnavailablePrefix followed by the keychain's status text.
[[nodiscard]] std::string map_vault_error(os::KeychainStatus status);

namespace vault_testing {
// Drops the cached state (wiped) and mends a broken lock: the vault as a new process sees it.
void reset_cache();
}  // namespace vault_testing

}  // namespace zvm::install
