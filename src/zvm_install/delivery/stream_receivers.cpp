/*
 * Keeps receivers in a map by session id and hands each message on the two stream channels to its
 * session's receiver. push makes that receiver on demand and erases it once a stream completes or
 * fails; drop erases it early and reports a stream cut short.
 */
#include "zvm_install/delivery/stream_receivers.hpp"

#include <utility>

namespace zvm::install {

StreamReceivers::StreamReceivers(std::size_t memory_cap, StreamSinkFactory sinks)
    : budget_(memory_cap), sinks_(std::move(sinks)) {}

p2p::P2PResult<std::optional<CompletedStream>> StreamReceivers::push(std::uint64_t session_id,
                                                                     std::uint8_t channel,
                                                                     std::span<const std::uint8_t> payload) {
    // Other channels are ignored by every receiver: no need to make one for them.
    if (channel != kStreamControlChannel && channel != kStreamChunkChannel) return std::nullopt;
    auto found = receivers_.find(session_id);
    if (found == receivers_.end()) {
        // The receiver is given the address of budget_, so this object must not move; the deleted
        // copy operations rule that out too.
        found = receivers_.try_emplace(session_id, &budget_, sinks_).first;
    }
    auto pushed = found->second.push(channel, payload);
    // Must come before the erase, which destroys the receiver. A successful push leaves failed_ as
    // it was.
    if (!pushed) failed_ = found->second.take_announcement_of_failure();
    if (!pushed || *pushed) receivers_.erase(found);
    return pushed;
}

std::optional<AbandonedStream> StreamReceivers::drop(std::uint64_t session_id) {
    const auto found = receivers_.find(session_id);
    if (found == receivers_.end()) return std::nullopt;
    std::optional<AbandonedStream> abandoned;
    const FileStreamReceiver& receiver = found->second;
    if (receiver.collecting()) {
        // Filled before the erase below ends the receiver.
        abandoned = AbandonedStream{.blob_id = std::string(receiver.announced_blob_id()),
                                    .received_bytes = receiver.body_bytes(),
                                    .total_bytes = receiver.announced_bytes()};
    }
    receivers_.erase(found);
    return abandoned;
}

}  // namespace zvm::install
