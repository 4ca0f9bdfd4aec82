// The Connector's network identity: its static X25519 key pair, whose private half is made once,
// when the participant is created, and kept as the only secret of the participant's store (label
// "connector.noise", frame 1 of the log).
#pragma once

#include "base/result.hpp"
#include "zvm_install/groundwork.hpp"
#include "zvm_install/persist/persist.hpp"
#include "zvm_p2p/identity.hpp"

namespace zvm::install {

// The Connector's key pair from the store's Noise key, which is drawn from the system's random
// source and written first when the store has none. Every copy of the private key but the one the
// returned identity owns is wiped.
// Errors: those of Persist::read_connector_noise and write_connector_noise; "random generation
// failed" (nothing is stored then); the transport error's text when the key pair cannot be built.
[[nodiscard]] Result<p2p::SessionIdentity> ensure_connector_identity(Persist& store);

}  // namespace zvm::install
