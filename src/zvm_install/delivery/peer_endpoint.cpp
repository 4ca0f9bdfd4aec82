/*
 * Builds the endpoint record's JSON by hand from a port and passes it to the atomic private write;
 * the way back parses the record into a PeerEndpoint and stops at the first step that fails.
 */
#include "zvm_install/delivery/peer_endpoint.hpp"

#include "base/fileio.hpp"
#include "base/json.hpp"
#include "base/record_read.hpp"
#include "zvm_install/foundation/paths.hpp"

namespace zvm::install {

std::string peer_endpoint_text(std::uint16_t port) {
    std::string text = "{\n  \"schema\": \"";
    text.append(kPeerEndpointSchema).append("\",\n  \"host\": \"").append(kPeerEndpointHost);
    // The port goes in as a bare number, such as 52011, because the reader takes it with u16.
    text.append("\",\n  \"port\": ").append(std::to_string(port));
    text.append(",\n  \"transport\": \"").append(kPeerEndpointTransport).append("\"\n}");
    return text;
}

Result<void> write_endpoint(const std::filesystem::path& install_root, const p2p::SocketAddress& bound) {
    return write_atomic_private(peer_endpoint_path(install_root), peer_endpoint_text(bound.port()));
}

Result<PeerEndpoint> read_endpoint(const std::filesystem::path& install_root) {
    const std::string text = TRY(read_record(peer_endpoint_path(install_root)));
    const auto r = TRY(JsonObjectReader::parse(text));
    const std::string schema = TRY(r.string("schema"));
    // Checked before the other members are read, so a record of another schema gets this error
    // even if it lacks them.
    if (schema != kPeerEndpointSchema) return fail(std::string(kPeerEndpointSchemaMismatch));
    PeerEndpoint endpoint;
    endpoint.host = TRY(r.string("host"));
    endpoint.port = TRY(r.u16("port"));
    endpoint.transport = TRY(r.string("transport"));
    return endpoint;
}

}  // namespace zvm::install
