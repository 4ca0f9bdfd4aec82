// The serving loop: receive, hand each message to feature admission or to the file stream receiver,
// land completed streams, print what happened, and go on. Nothing inside the loop ends it.
//
// Standard output: "feature_pack_stored=ID" or "feature_admitted=NAME" for a handled feature frame;
// "blob_received=", "blob_sha256=" and "feature_id=" for a landed stream.
// Standard error: "zvm-connector: CONTEXT: TEXT" with CONTEXT "recv" (receive failed), "feature"
// (frame rejected), "stream" (the session's receiver rejected a message; it starts over), "blob"
// (landing failed; also written to blob-land-error.txt).
//
// Each session has a file stream receiver of its own (StreamReceivers), dropped when the session
// ends, so peers can deliver streams at the same time; together they hold at most
// kReassemblyMemoryCap.
#pragma once

#include <chrono>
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

// How long one receive call waits: the loop wakes about 200 times a second when idle.
inline constexpr std::chrono::milliseconds kReceiveTimeout{5};

// Serves until the process is terminated.
[[noreturn]] void serve(const std::filesystem::path& install_root, const install::Persist& store,
                        p2p::P2PManager& manager);

}  // namespace zvm::connector
