/*
 * Drives the replay filter with sequences of nonces and checks the verdict on each one. Most
 * checks feed a single window, whose answers depend on what it has accepted so far, so the order
 * of the steps is part of each case. The last test goes through the guard, which picks a window by
 * channel and limits how many channels can have one.
 */
#include "zvm_p2p/replay_window.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zvm::p2p {
namespace {

// Each step: a nonce and whether the window accepts it at that point.
struct Row {
    std::string name;
    std::vector<std::pair<std::uint64_t, bool>> steps;
};

constexpr std::uint64_t W = REPLAY_WINDOW_SIZE;

TEST(ReplayWindow, AcceptsEachNonceOnceWithinTheWindow) {
    // With W + 10 as the highest nonce, 11 is the oldest one still accepted and 10 is refused, so
    // the window spans highest - W + 1 to highest. In the bit reuse row, 130 is 2 * 64 + 2 and 66
    // * 64 + 2 lies exactly 64 blocks of 64 later. In the high bits row, 0xFF in the top byte with
    // 8 below counts as 8, which is why plain 8 is then refused.
    const std::vector<Row> rows = {
        {"in order from 0", {{0, true}, {1, true}, {2, true}, {2, false}, {0, false}, {3, true}}},
        {"starting high", {{1000, true}, {999, true}, {1000, false}, {1001, true}}},
        {"reordered", {{5, true}, {3, true}, {4, true}, {1, true}, {2, true}, {0, true}, {3, false}}},
        {"oldest nonce still in the window", {{W + 10, true}, {11, true}, {11, false}}},
        {"just behind the window", {{W + 10, true}, {10, false}, {9, false}}},
        {"a jump wider than the window forgets everything below",
         {{1, true}, {5 * W, true}, {1, false}, {5 * W - 1, true}, {5 * W, false}}},
        {"a nonce whose bit sits where an old nonce's was is new once the window has moved",
         {{130, true}, {66 * 64 + 2, true}, {65 * 64 + 2, true}, {130, false}, {66 * 64 + 2, false}}},
        {"a jump within the ring clears the blocks it passes",
         {{64, true}, {64 * 10 + 5, true}, {64 * 3 + 5, true}, {64 * 3 + 5, false}, {64, false}}},
        {"bits above the 56th are not part of the nonce",
         {{7, true},
          {(std::uint64_t{1} << 56) | 7, false},
          {(std::uint64_t{0xFF} << 56) | 8, true},
          {8, false}}},
        {"the top of the nonce space",
         {{(std::uint64_t{1} << 56) - 1, true},
          {(std::uint64_t{1} << 56) - 2, true},
          {(std::uint64_t{1} << 56) - 1, false}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row needs a fresh window, or nonces from earlier rows would count as seen.
        ReplayWindow window;
        for (const auto& [nonce, accepted] : row.steps) {
            EXPECT_EQ(window.accept(nonce), accepted) << nonce;
        }
    }
}

TEST(ReplayWindow, EveryNonceOfALongShuffledRunIsAcceptedExactlyOnce) {
    // Blocks of 1000 nonces, each sent back to front: reordering by up to 999 places, well within
    // the window, then the whole run again.
    ReplayWindow window;
    for (std::uint64_t block = 0; block < 20; ++block) {
        // The test reads i before lowering it, so the body sees 999 down to 0 and the unsigned
        // counter never wraps inside it.
        for (std::uint64_t i = 1000; i-- > 0;)
            ASSERT_TRUE(window.accept(block * 1000 + i)) << block * 1000 + i;
    }
    for (std::uint64_t nonce = 0; nonce < 20'000; ++nonce) ASSERT_FALSE(window.accept(nonce)) << nonce;
}

TEST(ReplayGuard, ChannelsHaveWindowsOfTheirOwnUpToALimit) {
    ReplayGuard guard;
    for (unsigned channel = 0; channel < MAX_REPLAY_CHANNELS; ++channel) {
        // Nonce 1 is new on each channel, which would fail from the second channel on if windows
        // were shared.
        EXPECT_TRUE(guard.accept(static_cast<std::uint8_t>(channel), 1));
        EXPECT_FALSE(guard.accept(static_cast<std::uint8_t>(channel), 1));
    }
    // One channel too many: refused, and it never gets a window.
    EXPECT_FALSE(guard.accept(200, 1));
    EXPECT_FALSE(guard.accept(200, 2));
    // Reaching the limit must not disturb channels that already have a window.
    EXPECT_TRUE(guard.accept(0, 2));
}

}  // namespace
}  // namespace zvm::p2p
