/*
 * Checks that a new ChannelManager holds channel 0 and no other, and that recording activity
 * overwrites the last nonce and time but leaves the opening time alone.
 */
#include "zvm_p2p/channel.hpp"

#include <gtest/gtest.h>

namespace zvm::p2p {
namespace {

TEST(ChannelManager, HoldsOnlyChannelZeroFromTheStart) {
    const auto before = ChannelState::Clock::now();
    ChannelManager channels;
    const auto after = ChannelState::Clock::now();

    ChannelState* zero = channels.get_mut(0);
    ASSERT_NE(zero, nullptr);
    EXPECT_FALSE(zero->last_nonce.has_value());
    EXPECT_GE(zero->opened_at, before);
    EXPECT_LE(zero->opened_at, after);
    EXPECT_EQ(zero->last_activity, zero->opened_at);
    // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would not
    // end.
    for (int c = 1; c <= 255; ++c) {
        EXPECT_EQ(channels.get_mut(static_cast<std::uint8_t>(c)), nullptr) << c;
        EXPECT_EQ(std::as_const(channels).get(static_cast<std::uint8_t>(c)), nullptr) << c;
    }
}

TEST(ChannelManager, RecordKeepsTheLastNonceAndActivity) {
    ChannelManager channels;
    const auto opened = channels.get(0)->opened_at;
    const auto later = opened + std::chrono::seconds(3);
    // The largest 64-bit nonce comes first, so keeping a maximum instead of the latest would fail
    // below.
    channels.get_mut(0)->record(0xFFFF'FFFF'FFFF'FFFFu, later);
    channels.get_mut(0)->record(5, later + std::chrono::seconds(1));
    const ChannelState* zero = channels.get(0);
    EXPECT_EQ(zero->last_nonce, 5u);  // the last one, not the highest
    EXPECT_EQ(zero->last_activity, later + std::chrono::seconds(1));
    EXPECT_EQ(zero->opened_at, opened);
}

}  // namespace
}  // namespace zvm::p2p
