/*
 * Builds the error texts for a Connector that cannot be reached, joining what was tried, the
 * underlying error and the next step into one string. Both functions return the text and print
 * nothing.
 */
#include "zvm-peer/advice.hpp"

namespace zvm::peer {
namespace {

constexpr std::string_view kStartConnector =
    "run the platform service (zvm-connector-installer platform-service) or install again";

}  // namespace

std::string endpoint_unreadable(const std::filesystem::path& record, std::string_view root,
                                std::string_view text) {
    return record.string() + ": " + std::string(text) + ": no Connector has published its endpoint in " +
           std::string(root) +
           "; check the root with zvm-peer status, and start its Connector: " + std::string(kStartConnector);
}

std::string connector_unreachable(std::string_view address, const std::optional<std::string>& root,
                                  std::string_view text) {
    std::string error = std::string(address) + ": " + std::string(text);
    // With a root the advice can name it and end in the shared start instruction; a bare address
    // does not tell which root to start.
    if (root) {
        return error + ": the Connector of " + *root + " does not answer; see zvm-peer status " + *root +
               ", and start it: " + std::string(kStartConnector);
    }
    return error + ": no Connector answers there; zvm-peer status shows where this HOME's Connectors listen";
}

}  // namespace zvm::peer
