// Which data-packet nonces a session has already accepted, per channel, so that a captured packet
// sent again is dropped although the stateless transport would decrypt it again.
//
// Each channel keeps a sliding window over its 56-bit nonce space (the bitmap-ring scheme of RFC
// 6479): the highest nonce accepted so far, and one bit for each of the REPLAY_WINDOW_SIZE nonces
// below it. A nonce is accepted once: above the top it moves the window up; inside the window it is
// accepted if its bit is clear; below the window it is refused, as its bit has been forgotten.
// Packets may therefore arrive in any order within the window. Only nonces of packets that have
// decrypted may be offered: a forged packet must never move the window.
//
// Memory: one window of REPLAY_WINDOW_BLOCKS words per channel in use, and at most
// MAX_REPLAY_CHANNELS channels per session; a packet on a further channel is refused.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zvm::p2p {

// 64 words of 64 bits; one word is always being cleared as the window slides, so the window
// proper is 63 words.
inline constexpr std::size_t REPLAY_WINDOW_BLOCKS = 64;
inline constexpr std::uint64_t REPLAY_WINDOW_SIZE = (REPLAY_WINDOW_BLOCKS - 1) * 64;  // 4032
// Channels one session may use; this system uses two (control and chunks).
inline constexpr std::size_t MAX_REPLAY_CHANNELS = 16;

class ReplayWindow {
public:
    // Accepts `nonce` (its low 56 bits: the header nonce bits that reach the Noise nonce) if it has
    // not been accepted before and is not older than the window, and remembers it. False: refuse
    // the packet.
    [[nodiscard]] bool accept(std::uint64_t nonce) noexcept;

private:
    std::array<std::uint64_t, REPLAY_WINDOW_BLOCKS> bitmap_{};
    std::uint64_t top_ = 0;  // the highest nonce accepted; meaningful once `any_` is set
    bool any_ = false;
};

// The windows of one session's channels, made when a channel first carries an accepted packet.
class ReplayGuard {
public:
    // ReplayWindow::accept on `channel`'s window; false as well when the session already uses
    // MAX_REPLAY_CHANNELS other channels.
    [[nodiscard]] bool accept(std::uint8_t channel, std::uint64_t nonce);

private:
    struct Channel {
        std::uint8_t number;
        std::unique_ptr<ReplayWindow> window;  // 512 bytes: kept off the session itself
    };
    std::vector<Channel> channels_;
};

}  // namespace zvm::p2p
