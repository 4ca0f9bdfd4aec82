// The Connector's file stream receivers: one per session, so that peers can deliver streams at the
// same time without resetting or mixing each other's, all booked against one memory ceiling.
//
// A session's receiver is made when the session first sends something on the stream channels, and
// dropped when its stream completes or fails (the session then starts again with an empty one) and
// when the session ends (drop). Whatever a receiver holds counts against the shared ceiling; a
// message that would take the total over it fails that session's stream with MessageTooLarge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "zvm_install/delivery/bootstrap_stream.hpp"
#include "zvm_install/delivery/reassembly_budget.hpp"
#include "zvm_p2p/error.hpp"

namespace zvm::install {

// The Connector's ceiling on what all receivers hold together.
inline constexpr std::size_t kReassemblyMemoryCap = std::size_t{256} << 20;

// A stream whose session ended before it was complete.
struct AbandonedStream {
    std::string blob_id;
    std::uint64_t received_bytes = 0;  // of its body, in segments completed
    std::uint64_t total_bytes = 0;     // announced
};

class StreamReceivers {
public:
    explicit StreamReceivers(std::size_t memory_cap = kReassemblyMemoryCap, StreamSinkFactory sinks = {});
    StreamReceivers(const StreamReceivers&) = delete;
    StreamReceivers& operator=(const StreamReceivers&) = delete;

    // FileStreamReceiver::push on the session's receiver. A completed stream and an error both end
    // the session's receiver: its next message starts with an empty one. After an error,
    // failed_blob_id() and take_failed_announcement() name the stream it concerns.
    [[nodiscard]] p2p::P2PResult<std::optional<CompletedStream>> push(std::uint64_t session_id,
                                                                      std::uint8_t channel,
                                                                      std::span<const std::uint8_t> payload);

    // After a push that failed: the announcement the failure concerns
    // (FileStreamReceiver::take_announcement_of_failure), moved out; none otherwise.
    [[nodiscard]] std::optional<FileStreamAnnounce> take_failed_announcement() noexcept {
        return std::exchange(failed_, std::nullopt);
    }
    // The blob id of that announcement, until it is taken; empty when none had been announced.
    [[nodiscard]] std::string_view failed_blob_id() const noexcept {
        return failed_ ? std::string_view(failed_->blob_id) : std::string_view();
    }

    // Drops the session's receiver and what it holds (the session has ended); the stream it was
    // collecting, if any, is returned.
    std::optional<AbandonedStream> drop(std::uint64_t session_id);

    [[nodiscard]] std::size_t receivers() const noexcept { return receivers_.size(); }
    [[nodiscard]] const ReassemblyBudget& budget() const noexcept { return budget_; }

private:
    ReassemblyBudget budget_;  // declared first: it outlives every receiver's charge
    StreamSinkFactory sinks_;
    std::unordered_map<std::uint64_t, FileStreamReceiver> receivers_;
    std::optional<FileStreamAnnounce> failed_;
};

}  // namespace zvm::install
