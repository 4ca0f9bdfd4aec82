// zvm-peer's errors in reaching a Connector: each names what it was about (the endpoint record's
// path, the address) and says what to do next.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zvm::peer {

// "RECORD: TEXT: no Connector has published its endpoint in ROOT; check the root with zvm-peer
// status, and start its Connector: run the platform service (zvm-connector-installer
// platform-service) or install again", RECORD being ROOT/peer-endpoint.json or the static key record
// beside it.
[[nodiscard]] std::string endpoint_unreadable(const std::filesystem::path& record, std::string_view root,
                                              std::string_view text);

// With ROOT: "ADDRESS: TEXT: the Connector of ROOT does not answer; see zvm-peer status ROOT, and
// start it: run the platform service (zvm-connector-installer platform-service) or install again".
// With HOST:PORT: "ADDRESS: TEXT: no Connector answers there; zvm-peer status shows where this
// HOME's Connectors listen".
[[nodiscard]] std::string connector_unreachable(std::string_view address,
                                                const std::optional<std::string>& root,
                                                std::string_view text);

}  // namespace zvm::peer
