#include "zvm_p2p/replay_window.hpp"

#include <algorithm>

#include "zvm_p2p/limits.hpp"

namespace zvm::p2p {
namespace {

constexpr unsigned kBlockBits = 64;

std::size_t block_of(std::uint64_t nonce) noexcept {
    return static_cast<std::size_t>((nonce / kBlockBits) % REPLAY_WINDOW_BLOCKS);
}

std::uint64_t bit_of(std::uint64_t nonce) noexcept {
    return std::uint64_t{1} << (nonce % kBlockBits);
}

}  // namespace

bool ReplayWindow::accept(std::uint64_t nonce) noexcept {
    nonce &= HEADER_NONCE_MASK;
    if (!any_ || nonce > top_) {
        // Slide up: every block between the old top's and the new top's is cleared (all of them
        // when the jump is wider than the ring).
        const std::uint64_t old_block = any_ ? top_ / kBlockBits : 0;
        const std::uint64_t new_block = nonce / kBlockBits;
        if (!any_) {
            bitmap_.fill(0);
        } else {
            const std::uint64_t steps = std::min<std::uint64_t>(new_block - old_block, REPLAY_WINDOW_BLOCKS);
            for (std::uint64_t i = 1; i <= steps; ++i) bitmap_[(old_block + i) % REPLAY_WINDOW_BLOCKS] = 0;
        }
        top_ = nonce;
        any_ = true;
    } else if (top_ - nonce >= REPLAY_WINDOW_SIZE) {
        return false;  // older than the window: its bit is gone
    }
    std::uint64_t& block = bitmap_[block_of(nonce)];
    if (block & bit_of(nonce)) return false;
    block |= bit_of(nonce);
    return true;
}

bool ReplayGuard::accept(std::uint8_t channel, std::uint64_t nonce) {
    for (Channel& known : channels_) {
        if (known.number == channel) return known.window->accept(nonce);
    }
    if (channels_.size() >= MAX_REPLAY_CHANNELS) return false;
    channels_.push_back({channel, std::make_unique<ReplayWindow>()});
    return channels_.back().window->accept(nonce);
}

}  // namespace zvm::p2p
