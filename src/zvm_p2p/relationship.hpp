// What the transport may know about a peer before it accepts a KK handshake.
//
// A P2PManager holds its lookup as a shared, read-only handle for its whole life and calls it from
// the thread that receives packets; implementations must be safe to call from that thread and should
// not block, because every handshake is answered inside the receive call.
#pragma once

#include <optional>

#include "zvm_p2p/error.hpp"
#include "zvm_p2p/identity.hpp"

namespace zvm::p2p {

// The part of a relationship record the transport reads. Implementations may keep more beside it.
struct RelationshipRecord {
    ParticipantId participant;  // the peer's participant
    PublicKey remote_static;    // the peer's static X25519 public key
    bool accepted = false;      // the relationship has been accepted

    friend bool operator==(const RelationshipRecord&, const RelationshipRecord&) = default;
};

class RelationshipLookup {
public:
    virtual ~RelationshipLookup() = default;

    // The record for a participant; nothing when the peer is unknown. A lookup's own failure is
    // returned as a P2PError, which callers pass on unchanged.
    [[nodiscard]] virtual P2PResult<std::optional<RelationshipRecord>> by_participant_id(
        const ParticipantId& participant) const = 0;

    // The record for a static public key; nothing when the peer is unknown. Errors as above.
    [[nodiscard]] virtual P2PResult<std::optional<RelationshipRecord>> by_remote_static(
        const PublicKey& remote_static) const = 0;

protected:
    RelationshipLookup() = default;
    RelationshipLookup(const RelationshipLookup&) = default;
    RelationshipLookup& operator=(const RelationshipLookup&) = default;
};

// Knows nobody: both lookups answer nothing and never fail. The Connector's lookup, so every KK
// handshake offered to a Connector ends in RelationshipNotAccepted.
class EmptyRelationshipLookup final : public RelationshipLookup {
public:
    [[nodiscard]] P2PResult<std::optional<RelationshipRecord>> by_participant_id(
        const ParticipantId& participant) const override;
    [[nodiscard]] P2PResult<std::optional<RelationshipRecord>> by_remote_static(
        const PublicKey& remote_static) const override;
};

}  // namespace zvm::p2p
