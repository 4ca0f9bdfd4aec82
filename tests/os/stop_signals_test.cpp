/*
 * Checks for SIGTERM, SIGINT and SIGHUP in turn that a caught signal is what the wait returns, and
 * that the process then dies of that same signal. Each round runs in a forked child, and the
 * parent judges the outcome from its wait status alone.
 */
#include "os/stop_signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace zvm::os {
namespace {

using namespace std::chrono_literals;

// Runs `body` in a child process (the handlers are process-wide) and returns its wait status.
template <class Body>
int in_child(Body body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        body();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

TEST(StopSignals, AStopSignalEndsTheWaitAndThenTheProcessByThatSignal) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        const int status = in_child([signal] {
            auto stop = StopSignals::catch_all();
            if (!stop) ::_exit(2);
            if (stop->wait(20ms)) ::_exit(3);  // nothing came yet
            ::kill(::getpid(), signal);
            const auto caught = stop->wait(10s);
            if (caught != signal) ::_exit(4);
            StopSignals::end_by(*caught);
        });
        // Exit codes 2, 3 and 4 tell which step failed; 0 means that end_by returned.
        ASSERT_TRUE(WIFSIGNALED(status)) << "signal " << signal << ", exit " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), signal);
    }
}

}  // namespace
}  // namespace zvm::os
