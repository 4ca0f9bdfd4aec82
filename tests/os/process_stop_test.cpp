#include "os/process_stop.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <vector>

#include "os/process.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"

namespace zvm::os {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

DetachedChild start_standin(const fs::path& program) {
    auto child = start_detached(program.native(), {"--root", "/nowhere"});
    EXPECT_TRUE(child);
    return child ? std::move(*child) : DetachedChild{};
}

TEST(TerminateAndWait, ReturnsOnceTheProcessHasEndedWithoutWaitingOutTheGrace) {
    test::TempDir dir;
    const fs::path program = test::install_standin(dir.path());
    DetachedChild a = start_standin(program);
    DetachedChild b = start_standin(program);
    const std::vector<pid_t> pids{a.pid, b.pid};
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(terminate_and_wait(pids, 5s));
    // Two seconds leaves room for a slow machine yet stays well below the grace of five, so
    // passing means the wait ended early.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_TRUE(process_has_ended(a.pid));
    EXPECT_TRUE(process_has_ended(b.pid));
}

TEST(TerminateAndWait, KillsAProcessThatIgnoresTheRequestAfterTheGrace) {
    test::TempDir dir;
    const fs::path program = test::install_standin(dir.path());
    const fs::path pid_file = dir / "pid";
    DetachedChild stubborn;
    {
        // The child takes its environment when it starts, so both variables are needed just for
        // this block.
        test::ScopedEnv ignore("ZVM_STANDIN_IGNORE_TERM", "1");
        test::ScopedEnv pid("ZVM_STANDIN_PID_FILE", pid_file.string());
        stubborn = start_standin(program);
    }
    // SIGTERM is ignored only once the stand-in has set that up; its pid file says it has.
    ASSERT_TRUE(test::eventually([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; }, 10s));
    const std::vector<pid_t> pids{stubborn.pid};
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(terminate_and_wait(pids, 300ms));
    // The lower bound shows that the process was given its whole grace before being killed.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_TRUE(process_has_ended(stubborn.pid));
}

TEST(TerminateAndWait, NothingToStopIsImmediate) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(terminate_and_wait({}, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 50ms);
}

TEST(ProcessHasEnded, FalseWhileRunningTrueOnceKilled) {
    test::TempDir dir;
    DetachedChild child = start_standin(test::install_standin(dir.path()));
    EXPECT_FALSE(process_has_ended(child.pid));
    ::kill(child.pid, SIGKILL);
    // kill() returns once the signal is sent, which may be before the process is gone, hence the
    // poll.
    EXPECT_TRUE(test::eventually([&] { return process_has_ended(child.pid); }, 5s));
}

// The state after the last ')' of /proc/<pid>/stat decides; the command name may hold anything.
TEST(ProcessHasEnded, ReadsTheLinuxStateAfterTheCommandName) {
    // A line with no readable state counts as still running, so a cut-off read cannot pass a live
    // process off as ended.
    const std::pair<std::string_view, bool> cases[] = {
        {"1234 (zvm-connector) S 1 1234", false},
        {"1234 (zvm-connector) R 1 1234", false},
        {"1234 (zvm-connector) Z 1 1234", true},
        {"1234 (zvm-connector) X 1 1234", true},
        {"1234 (a) Z (b) S 1 1234", false},  // a name ending in ") Z (b"
        {"1234 (a) S (b) Z 1 1234", true},
        {"1234 (zvm-connector)", false},     // cut short
        {"1234 (zvm-connector) ", false},
        {"1234 zvm-connector Z", false},     // no name in parentheses
        {"", false},
    };
    for (const auto& [stat, ended] : cases) {
        EXPECT_EQ(proc_stat_says_ended(stat), ended) << stat;
    }
}

TEST(ProcessHasEnded, OnlyTheDarwinZombieStateIsEnded) {
    // SIDL, SRUN, SSLEEP, SSTOP, SZOMB of <sys/proc.h>.
    const std::pair<int, bool> cases[] = {{1, false}, {2, false}, {3, false}, {4, false}, {5, true}, {0, false}};
    for (const auto& [state, ended] : cases) {
        // A stopped process, state 4, can still be continued and so has not ended; 0 is none of
        // the listed states and counts as not ended too.
        EXPECT_EQ(darwin_state_says_ended(state), ended) << state;
    }
}

}  // namespace
}  // namespace zvm::os
