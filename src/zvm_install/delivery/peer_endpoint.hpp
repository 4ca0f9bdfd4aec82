// The peer endpoint record, "peer-endpoint.json" in an install root: where a running Connector
// listens. Its appearance tells the installer that the Connector has started; peers read host and
// port from it. Six lines, members in this order, no line feed after the closing brace:
//
//   {
//     "schema": "zvm.peer-endpoint.v2",
//     "host": "127.0.0.1",
//     "port": 52011,
//     "transport": "udp"
//   }
//
// The record is published atomically (a temporary file in the same folder, 0600 and flushed, renamed
// over the record), so a reader that sees the file sees it complete and already private.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "zvm_install/groundwork.hpp"
#include "zvm_p2p/socket_address.hpp"

namespace zvm::install {

inline constexpr std::string_view kPeerEndpointSchema = "zvm.peer-endpoint.v2";
inline constexpr std::string_view kPeerEndpointHost = "127.0.0.1";
inline constexpr std::string_view kPeerEndpointTransport = "udp";

inline constexpr std::string_view kPeerEndpointSchemaMismatch =
    "peer endpoint schema is not zvm.peer-endpoint.v2";

struct PeerEndpoint {
    std::string host;
    std::uint16_t port = 0;
    std::string transport;
};

// The record's text for a port.
[[nodiscard]] std::string peer_endpoint_text(std::uint16_t port);

// Publishes the record for the socket bound at `bound` (only its port is used; the host is always the
// loopback text), replacing a record of an earlier run. Errors: the write error's text.
[[nodiscard]] Result<void> write_endpoint(const std::filesystem::path& install_root,
                                          const p2p::SocketAddress& bound);

// Reads the record of an install root. Errors: the read error's text; the JSON reader's text (not JSON,
// a member missing or of another type, a port beyond 16 bits); kPeerEndpointSchemaMismatch.
[[nodiscard]] Result<PeerEndpoint> read_endpoint(const std::filesystem::path& install_root);

}  // namespace zvm::install
