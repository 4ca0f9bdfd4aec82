/*
 * Loads the Connector's private key from the store, or makes and stores one, and builds the key
 * pair from it.
 */
#include "zvm_install/custody/network.hpp"

#include "zvm_install/foundation/crypto.hpp"
#include "zvm_install/foundation/text_error.hpp"

namespace zvm::install {

Result<p2p::SessionIdentity> ensure_connector_identity(Persist& store) {
    std::optional<Key32> noise_key = TRY(store.read_connector_noise());
    if (!noise_key) {
        Key32 fresh = TRY(random_bytes());
        // Stored before use: a failed write returns here, so no identity is handed out that a
        // later call could not rebuild.
        TRY(store.write_connector_noise(fresh));
        noise_key = std::move(fresh);
    }
    return text_error(p2p::SessionIdentity::from_unsealed_private_key(std::move(*noise_key)));
}

}  // namespace zvm::install
