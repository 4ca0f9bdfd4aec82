// The stop signals of a long-running process (SIGTERM, as launchd and stop_service send it, SIGINT,
// SIGHUP), caught so that the process can say that it was stopped before it ends. The handler only
// writes the signal's number to a pipe (async-signal-safe); wait() polls that pipe, so a wait ends at
// once when a stop signal comes, and the process then ends by that signal (end_by) as it would have.
//
// One StopSignals per process, kept for its life: the handlers write to its pipe. Programs started
// afterwards get the default dispositions back (os/process.hpp resets every signal in the child).
#pragma once

#include <chrono>
#include <optional>

#include "base/os_error.hpp"
#include "base/result.hpp"

namespace zvm::os {

class StopSignals {
public:
    // Installs the handlers. Errors: the operating system's text.
    [[nodiscard]] static base::Result<StopSignals> catch_all();

    // Waits up to `timeout` for a stop signal: its number, or none when the time has passed.
    [[nodiscard]] std::optional<int> wait(std::chrono::milliseconds timeout);

    // Ends the process by `signal` with its default action.
    [[noreturn]] static void end_by(int signal);

private:
    explicit StopSignals(base::UniqueFd read) : read_(std::move(read)) {}
    base::UniqueFd read_;
};

}  // namespace zvm::os
