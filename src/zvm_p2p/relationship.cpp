/*
 * Both lookups ignore their argument and return a successful result holding an empty optional,
 * which callers can tell apart from a failed lookup.
 */
#include "zvm_p2p/relationship.hpp"

namespace zvm::p2p {

P2PResult<std::optional<RelationshipRecord>> EmptyRelationshipLookup::by_participant_id(
    const ParticipantId& /*participant*/) const {
    return std::optional<RelationshipRecord>{};
}

P2PResult<std::optional<RelationshipRecord>> EmptyRelationshipLookup::by_remote_static(
    const PublicKey& /*remote_static*/) const {
    return std::optional<RelationshipRecord>{};
}

}  // namespace zvm::p2p
