/*
 * Turns the store's connector noise key into a session identity, creating the key when the store
 * has none.
 */
#include "zvm_install/network.hpp"

#include "zvm_install/crypto.hpp"

namespace zvm::install {

Result<p2p::SessionIdentity> ensure_connector_identity(Persist& store) {
    std::optional<Key32> noise_key = TRY(store.read_connector_noise());
    if (!noise_key) {
        Key32 fresh = TRY(random_bytes());
        // Written before use: a failed write returns here, not an identity whose key was never
        // kept.
        TRY(store.write_connector_noise(fresh));
        noise_key = std::move(fresh);
    }
    auto identity = p2p::SessionIdentity::from_unsealed_private_key(std::move(*noise_key));
    if (!identity) return fail(identity.error().to_string());
    return std::move(*identity);
}

}  // namespace zvm::install
