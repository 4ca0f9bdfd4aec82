// The LMDB index of a store's secrets.
//
// The log is the only authority for secrets; this index exists so that reading one secret costs one
// environment open and one decryption instead of a pass over the whole log. It is derived state:
// deleting or damaging it loses nothing, because `secret_labels` and `get_secret` rebuild it from
// the log (a rebuild deletes the folder first, so a crash midway leaves at worst a missing or
// partial index).
//
// On disk: persist root/lmdb (0700) holds one environment (map size 32 MiB, one named database,
// files 0600). Its database "secrets" maps each label (UTF-8 bytes) to the label's latest value in
// the log, sealed again with the store key under the AAD "lmdb:" + label, as a compact envelope:
//
//   {"version":1,"nonce_b64":"...","ciphertext_b64":"..."}
//
// Every operation opens the environment for itself and closes it before it returns, on every path.
// A rebuild must not overlap another operation on the same store (one user of a store at a time).
//
// The operations are methods of Persist (persist.hpp); their errors:
//   rebuild_lmdb         as read_payloads; the operating system's text; the LMDB library's text
//   read_lmdb_secret     kLmdbMissing, kLmdbSecretsMissing, secret_not_in_lmdb(label),
//                        kCorruptLmdbEnvelope, decrypt's texts, kLmdbValueNotUtf8, kLmdbValueEmpty
//   lmdb_labels          kLmdbMissing, kLmdbSecretsMissing, kLmdbLabelNotUtf8, kCorruptLmdbEnvelope,
//                        decrypt's texts, kLmdbValueEmpty
//   secret_labels        as rebuild_lmdb
//   get_secret           kSecretLabelRequired, kSecretCacheUnavailable, as rebuild_lmdb and
//                        read_lmdb_secret
//   read_connector_noise as read_frames and rebuild_lmdb; hex_decode's texts; kNoiseWrongLength
//   write_connector_noise  kNoiseAlreadyPresent, kNoiseNotFirst, as append_ltr_payload and
//                        rebuild_lmdb
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "zvm_install/groundwork.hpp"

namespace zvm::install {

inline constexpr std::string_view kSecretLabelRequired = "secret label is required";
inline constexpr std::string_view kLmdbMissing = "LMDB is missing";
inline constexpr std::string_view kLmdbSecretsMissing = "LMDB secrets database is missing";
inline constexpr std::string_view kCorruptLmdbEnvelope = "corrupt LMDB secret envelope";
inline constexpr std::string_view kLmdbValueNotUtf8 = "LMDB secret value is not UTF-8";
inline constexpr std::string_view kLmdbValueEmpty = "LMDB secret value is empty";
inline constexpr std::string_view kLmdbLabelNotUtf8 = "LMDB secret label is not UTF-8";
inline constexpr std::string_view kNoiseWrongLength = "connector noise key has the wrong length";
inline constexpr std::string_view kNoiseAlreadyPresent = "connector noise already present";
inline constexpr std::string_view kNoiseNotFirst = "connector noise must be the first LTR entry";

// The label of the Connector's Noise static private key (64 lower-case hexadecimal digits).
inline constexpr std::string_view kConnectorNoiseLabel = "connector.noise";
// An older layout kept the Noise key in this file in the persist root; it goes once the key is logged.
inline constexpr std::string_view kLegacyNoiseKeyFile = "connector-noise.key";

inline constexpr std::string_view kLmdbSecretsDatabase = "secrets";
inline constexpr std::size_t kLmdbMapSize = 33554432;  // 32 MiB

// "secret label " + label + " is not in LMDB".
[[nodiscard]] std::string secret_not_in_lmdb(std::string_view label);

// The AAD of an index value: "lmdb:" followed by the label.
[[nodiscard]] std::vector<std::uint8_t> lmdb_secret_aad(std::string_view label);

// The file whose presence tells that the index in persist root/lmdb exists.
[[nodiscard]] std::filesystem::path lmdb_data_file(const std::filesystem::path& persist_root);

}  // namespace zvm::install
