// The peer static key record, "peer-static-key.json" in an install root: the static X25519 public
// key the Connector proves in every handshake. The Connector writes it at each start, before its
// endpoint record; a peer that was given the install root reads both and talks only to a responder
// that proves this key (the endpoint record alone names a port, which anyone may hold once the
// Connector has stopped). Four lines, no line feed after the closing brace:
//
//   {
//     "schema": "zvm.peer-static-key.v1",
//     "public_key": "<64 lower-case hex>"
//   }
//
// Published atomically, 0600, in the install root (a folder 0700): only this user can have written
// what a reader finds there. The key is the participant's for good (its Noise key never changes), so
// a record left by an earlier run still names the right key.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "zvm_install/groundwork.hpp"
#include "zvm_p2p/identity.hpp"

namespace zvm::install {

inline constexpr std::string_view kPeerStaticKeySchema = "zvm.peer-static-key.v1";
inline constexpr std::string_view kPeerStaticKeySchemaMismatch =
    "peer static key schema is not zvm.peer-static-key.v1";
inline constexpr std::string_view kPeerStaticKeyLengthWrong = "peer static key must be 32 bytes";

// install root/peer-static-key.json.
[[nodiscard]] std::filesystem::path peer_static_key_path(const std::filesystem::path& install_root);

// The record's text for a key.
[[nodiscard]] std::string peer_static_key_text(const p2p::PublicKey& key);

// Publishes the record, replacing a record of an earlier run. Errors: the write error's text.
[[nodiscard]] Result<void> write_peer_static_key(const std::filesystem::path& install_root,
                                                 const p2p::PublicKey& key);

// Reads the record of an install root. Errors: the read error's text; the JSON reader's text;
// kPeerStaticKeySchemaMismatch; the hexadecimal decoder's texts; kPeerStaticKeyLengthWrong.
[[nodiscard]] Result<p2p::PublicKey> read_peer_static_key(const std::filesystem::path& install_root);

}  // namespace zvm::install
