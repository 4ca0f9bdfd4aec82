// Per-session channel bookkeeping: for each known channel, the last header nonce received on it and
// when it was opened and last active. Channel 0 exists from the start; no other channel is added, and
// packets on unknown channels are neither rejected nor recorded.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace zvm::p2p {

struct ChannelState {
    using Clock = std::chrono::steady_clock;

    std::optional<std::uint64_t> last_nonce;
    Clock::time_point opened_at;
    Clock::time_point last_activity;

    // Notes one received packet: its header nonce, and now as the last activity.
    void record(std::uint64_t nonce, Clock::time_point now = Clock::now()) noexcept {
        last_nonce = nonce;
        last_activity = now;
    }
};

class ChannelManager {
public:
    // The table with channel 0, opened and last active now, no nonce yet.
    ChannelManager();

    // The state of `channel` for update; null when the channel is unknown.
    [[nodiscard]] ChannelState* get_mut(std::uint8_t channel) noexcept;
    [[nodiscard]] const ChannelState* get(std::uint8_t channel) const noexcept;

private:
    // A handful of channels at most: a flat list beats a hash map.
    std::vector<std::pair<std::uint8_t, ChannelState>> channels_;
};

}  // namespace zvm::p2p
