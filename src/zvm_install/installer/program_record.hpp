// The Connector program record, "connector-program.json" in an install root: the SHA-256 of the
// Connector program the installer placed in runtime/, sealed under the participant's wrap key, so
// that the installer hands the participant's keys only to that program.
//
//   {"schema":"zvm.connector-program.v1","nonce_b64":"<16 Base64 characters>","ciphertext_b64":"..."}
//
// Compact JSON, 0600, replaced atomically. The plaintext is the digest as 64 lower-case hexadecimal
// characters, sealed with the cipher of foundation/crypto.hpp (a fresh nonce) under the wrap key with
// the associated data "zvm.connector-program.v1", which no other record sealed under that key uses.
//
// Why sealed: everything else in the install root can be written by any process that can write the
// product's folders, the install receipt's digests included. Only a holder of the wrap key (which the
// sealed wrap-key list gives only to whoever holds the keychain's key) can make a record that opens,
// so a program renamed over runtime/zvm-connector, with or without a record of its own, is refused.
// Records are written only when the installer places a participant's programs, so every record that
// opens names a program this install placed.
#pragma once

#include <array>
#include <filesystem>
#include <span>
#include <string_view>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "base/sha256.hpp"
#include "zvm_install/groundwork.hpp"

namespace zvm::install {

inline constexpr std::string_view kProgramRecordSchema = "zvm.connector-program.v1";
inline constexpr std::string_view kProgramRecordMissing = "connector program record is missing";
inline constexpr std::string_view kProgramNotPlaced = "connector program is not the one this install placed";

using ProgramDigest = std::array<std::uint8_t, base::kSha256Size>;

namespace program_record {

// install root/connector-program.json.
[[nodiscard]] std::filesystem::path path(const std::filesystem::path& install_root);

// Records `digest` as the participant's Connector program. Errors: those of encrypt; the operating
// system's text.
[[nodiscard]] Result<void> write(const std::filesystem::path& install_root, const Key32& wrap_key,
                                 const ProgramDigest& digest);

// Whether `digest` is the program the record names. Errors: kProgramRecordMissing when nothing is at
// the record's path; the operating system's text when it cannot be read (a link, a folder, a FIFO
// included); kProgramNotPlaced when it is not a record sealed under `wrap_key` or names another digest.
[[nodiscard]] Result<void> check(const std::filesystem::path& install_root, const Key32& wrap_key,
                                 const ProgramDigest& digest);

}  // namespace program_record
}  // namespace zvm::install
