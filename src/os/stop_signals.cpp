/*
 * Turns stop signals into bytes on a pipe, so that ordinary code can wait for them with a timeout.
 * catch_all makes the pipe and installs one handler for the signals in kStopSignals; the handler
 * writes the signal's number, and wait polls the read end and returns that number. A caller can
 * then pass it to end_by, which ends the process by that same signal.
 */
#include "os/stop_signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace zvm::os {
namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The pipe's write end, for the handler; set once before any handler is installed.
volatile sig_atomic_t g_signal_pipe = -1;

void on_stop_signal(int signal) {
    // The interrupted code may be about to read errno from its own failed call, and write can
    // overwrite it.
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signal);
    (void)!::write(g_signal_pipe, &byte, 1);
    errno = saved;
}

// Descriptor flags are replaced, status flags added to those already set; a `status_flags` of 0
// leaves the latter alone.
base::Result<void> set_flags(int fd, int fd_flags, int status_flags) {
    if (::fcntl(fd, F_SETFD, fd_flags) != 0) return base::fail_errno();
    if (status_flags != 0 && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | status_flags) != 0)
        return base::fail_errno();
    return {};
}

}  // namespace

base::Result<StopSignals> StopSignals::catch_all() {
    int fds[2];
    if (::pipe(fds) != 0) return base::fail_errno();
    base::UniqueFd read(fds[0]);
    base::UniqueFd write(fds[1]);
    TRY(set_flags(read.get(), FD_CLOEXEC, 0));
    TRY(set_flags(write.get(), FD_CLOEXEC, O_NONBLOCK));  // a full pipe never blocks the handler
    g_signal_pipe = write.release();  // kept open for the process's life, for the handlers
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int signal : kStopSignals) {
        if (::sigaction(signal, &action, nullptr) != 0) return base::fail_errno();
    }
    return StopSignals(std::move(read));
}

std::optional<int> StopSignals::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // A zero or negative timeout returns none without looking at the pipe.
        if (left.count() <= 0) return std::nullopt;
        pollfd fd{read_.get(), POLLIN, 0};
        const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
        // poll is not restarted despite SA_RESTART; the fixed deadline keeps interruptions from
        // lengthening the wait.
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        unsigned char byte = 0;
        if (::read(read_.get(), &byte, 1) == 1) return static_cast<int>(byte);
    }
}

void StopSignals::end_by(int signal) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    ::raise(signal);
    // For example, SIGTERM (15) would give exit status 143.
    std::_Exit(128 + signal);  // a signal that does not end the process by default
}

}  // namespace zvm::os
