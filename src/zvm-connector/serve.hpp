// The serving loop: receive, hand each message to feature admission or to the file stream receiver,
// land completed streams, print what happened, and go on. Nothing inside the loop ends it.
//
// Standard output: "feature_pack_stored=ID" or "feature_admitted=NAME" for a handled feature frame;
// "blob_received=", "blob_sha256=" and "feature_id=" for a landed stream.
// Standard error: "zvm-connector: CONTEXT: TEXT" with CONTEXT "recv" (receive failed), "feature"
// (frame rejected), "stream" (the session's receiver rejected a message; it starts over), "blob"
// (landing failed; also written to blob-land-error.txt).
//
// The loop sleeps until a datagram arrives or a session is due to expire (P2PManager::
// recv_until_due): an idle Connector is not woken by a clock. Messages are handled one at a time,
// in arrival order, each to its end before the next receive call.
//
// Each session has a file stream receiver of its own (StreamReceivers), dropped when the session
// ends, so peers can deliver streams at the same time; together they hold at most
// kReassemblyMemoryCap.
#pragma once

#include <filesystem>
#include <string_view>

#include "zvm_install/persist/persist.hpp"
#include "zvm_p2p/p2pmanager.hpp"

namespace zvm::connector {

inline constexpr std::string_view kRecvContext = "recv";
inline constexpr std::string_view kFeatureContext = "feature";
inline constexpr std::string_view kStreamContext = "stream";
inline constexpr std::string_view kBlobContext = "blob";

inline constexpr std::string_view kBlobReceived = "blob_received";
inline constexpr std::string_view kBlobSha256 = "blob_sha256";
inline constexpr std::string_view kFeatureId = "feature_id";

// Serves until the process is terminated.
[[noreturn]] void serve(const std::filesystem::path& install_root, const install::Persist& store,
                        p2p::P2PManager& manager);

}  // namespace zvm::connector
