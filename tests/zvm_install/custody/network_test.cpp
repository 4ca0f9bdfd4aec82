/*
 * Checks that an empty store gets one Noise key pair, that later calls return the same pair, and
 * that a store error reaches the caller unchanged. The tests count log frames and list labels to
 * see what was written.
 */
#include "zvm_install/custody/network.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "support/store.hpp"
#include "zvm_install/persist/lmdb_index.hpp"

namespace zvm::install {
namespace {

using NetworkIdentity = test::StoreTest;

// Derives the public key with libsodium directly, so the identity's own public key is compared
// with a separate computation.
p2p::PublicKey public_key_of(const Key32& private_key) {
    p2p::PublicKey public_key{};
    EXPECT_EQ(::crypto_scalarmult_base(public_key.data(), private_key.expose().data()), 0);
    return public_key;
}

TEST_F(NetworkIdentity, AFreshStoreGetsOneNoiseKeyAndKeepsIt) {
    auto first = ensure_connector_identity(store());
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*store().secret_labels(), std::vector<std::string>{std::string(kConnectorNoiseLabel)});
    auto stored = *store().read_connector_noise();
    ASSERT_TRUE(stored);
    EXPECT_TRUE(*stored == first->private_key());
    EXPECT_EQ(first->public_key(), public_key_of(*stored));
    EXPECT_EQ(frame_count(), 1u);

    // Again, also through another handle: the same pair, nothing new in the log.
    auto second = ensure_connector_identity(store());
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->public_key(), first->public_key());
    Persist other = reopen();
    auto third = ensure_connector_identity(other);
    ASSERT_TRUE(third) << third.error();
    EXPECT_EQ(third->public_key(), first->public_key());
    EXPECT_EQ(frame_count(), 1u);
}

TEST_F(NetworkIdentity, StoreErrorsPassThrough) {
    // Any secret written before the Noise key makes the store refuse it. The label list afterwards
    // shows that the refused call added nothing.
    SecretEvent event;
    event.label = "bunny.api_key";
    event.value = SecretString("value");
    ASSERT_TRUE(store().append_ltr_payload(event));
    auto identity = ensure_connector_identity(store());
    ASSERT_FALSE(identity);
    EXPECT_EQ(identity.error(), kNoiseNotFirst);
    EXPECT_EQ(*store().secret_labels(), std::vector<std::string>{"bunny.api_key"});
}

}  // namespace
}  // namespace zvm::install
