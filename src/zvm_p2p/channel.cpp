/*
 * Starts the table with channel 0 and finds a channel's state by a linear scan that the const and
 * the mutable lookup share.
 */
#include "zvm_p2p/channel.hpp"

#include <utility>

namespace zvm::p2p {

ChannelManager::ChannelManager() {
    // One clock reading fills both times, so they start exactly equal.
    const auto now = ChannelState::Clock::now();
    channels_.emplace_back(std::uint8_t{0},
                           ChannelState{.last_nonce = std::nullopt, .opened_at = now, .last_activity = now});
}

ChannelState* ChannelManager::get_mut(std::uint8_t channel) noexcept {
    return const_cast<ChannelState*>(std::as_const(*this).get(channel));
}

const ChannelState* ChannelManager::get(std::uint8_t channel) const noexcept {
    for (const auto& [number, state] : channels_) {
        if (number == channel) return &state;
    }
    return nullptr;
}

}  // namespace zvm::p2p
