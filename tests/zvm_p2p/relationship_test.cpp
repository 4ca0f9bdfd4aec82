/*
 * Checks that the empty lookup answers both by participant id and by static key with a successful
 * result that holds nothing, so a caller can tell an unknown peer from a failed lookup.
 */
#include "zvm_p2p/relationship.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace zvm::p2p {
namespace {

TEST(EmptyRelationshipLookup, KnowsNobody) {
    const std::shared_ptr<const RelationshipLookup> lookup = std::make_shared<EmptyRelationshipLookup>();
    const auto participant = ParticipantId::parse("01890a5d-ac96-774b-bcce-b302099a8057");
    ASSERT_TRUE(participant);
    // The outer result says whether the lookup worked, the inner optional whether it found anyone,
    // so both layers are checked.
    const auto by_id = lookup->by_participant_id(*participant);
    ASSERT_TRUE(by_id);
    EXPECT_FALSE(by_id->has_value());
    for (const std::uint8_t fill : {0x00, 0x01, 0xFF}) {
        PublicKey key{};
        key.fill(fill);
        const auto by_key = lookup->by_remote_static(key);
        ASSERT_TRUE(by_key);
        EXPECT_FALSE(by_key->has_value());
    }
}

}  // namespace
}  // namespace zvm::p2p
