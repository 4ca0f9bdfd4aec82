// The serving loop: receive, hand each message to feature admission or to the file stream receiver,
// land completed streams, print what happened, and go on. Nothing inside the loop ends it.
//
// Standard output: "feature_pack_stored=ID" or "feature_admitted=NAME" for a handled feature frame;
// "blob_received=", "blob_sha256=" and "feature_id=" for a landed stream.
// Standard error: "zvm-connector: CONTEXT: TEXT" with CONTEXT "recv" (receive failed), "feature"
// (frame rejected), "stream" (the session's receiver rejected a message; it starts over), "blob"
// (landing failed; also written to blob-land-error.txt). A stream refused for a bound (the memory
// ceiling, the stagings, the system's descriptors) and a stream whose session ended before it was
// complete (expired or pushed out of a full table) are told with their session and blob id:
// "zvm-connector: stream: session ID blob BLOB_ID: REASON" (stream_report), so that no stream is
// lost without a line.
//
// The loop sleeps until a datagram arrives or a session is due to expire (P2PManager::
// recv_until_due): an idle Connector is not woken by a clock. Messages are handled one at a time,
// in arrival order, each to its end before the next receive call.
//
// Each session has a file stream receiver of its own (StreamReceivers), dropped when the session
// ends, so peers can deliver streams at the same time; together they hold at most
// kReassemblyMemoryCap.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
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

// The reason for a stream whose session ended first; followed by " (N of TOTAL bytes)".
inline constexpr std::string_view kStreamAbandoned = "the session ended before the stream was complete";

// "session ID blob BLOB_ID: REASON" (the session id in decimal, the blob id as announced, made one
// line).
[[nodiscard]] std::string stream_report(std::uint64_t session_id, std::string_view blob_id,
                                        std::string_view reason);

// Serves until the process is terminated.
[[noreturn]] void serve(const std::filesystem::path& install_root, const install::Persist& store,
                        p2p::P2PManager& manager);

}  // namespace zvm::connector
