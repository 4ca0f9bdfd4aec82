#include "os/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>

#include "base/bytes.hpp"
#include "os/process_stop.hpp"
#include "support/fake_program.hpp"
#include "support/proc.hpp"
#include "support/temp_dir.hpp"

namespace zvm::os {
namespace {

using base::byte_view;

Command shell(std::string script) {
    Command command;
    command.program = "sh";
    command.arguments = {"-c", std::move(script)};
    return command;
}

std::string out_of(const Completion& done) {
    return std::string(done.standard_output.expose_text());
}

TEST(Process, CannotBeStartedIsNotARunThatFailed) {
    test::TempDir dir;
    test::write_file_or_fail(dir / "not-executable", "#!/bin/sh\nexit 0\n");
    Command command;
    const std::pair<std::string, int> cases[] = {
        {"zvm-no-such-program-anywhere", ENOENT},
        {(dir / "missing").string(), ENOENT},
        {(dir / "not-executable").string(), EACCES},
        {std::string("sh\0x", 4), EINVAL},
    };
    for (const auto& [program, error] : cases) {
        command.program = program;
        auto done = run(command);
        ASSERT_FALSE(done) << program;
        EXPECT_EQ(done.error().error_number, error) << program;
    }
    command.program = "zvm-no-such-program-anywhere";
    EXPECT_EQ(run(command).error().text(), "No such file or directory");

    // A program that runs and fails is a completion.
    auto failed = run(shell("exit 3"));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->exit_code, 3);
    EXPECT_EQ(failed->signal, 0);
    EXPECT_FALSE(failed->succeeded());
}

TEST(Process, ArgumentsReachTheProgramUninterpreted) {
    Command command;
    command.program = "printf";
    command.arguments = {"%s|%s|%s", "$HOME; echo injected", "*", "a b\n"};
    auto done = run(command);
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_TRUE(done->succeeded());
    EXPECT_EQ(out_of(*done), "$HOME; echo injected|*|a b\n");

    command.arguments = {"%s", std::string("a\0b", 3)};
    EXPECT_EQ(run(command).error().error_number, EINVAL);
}

TEST(Process, CapturesEachStreamApartOrDiscardsIt) {
    Command command = shell("printf to-out; printf to-err >&2; exit 0");
    auto done = run(command);
    ASSERT_TRUE(done);
    EXPECT_EQ(out_of(*done), "to-out");
    EXPECT_EQ(done->standard_error.expose_text(), "to-err");

    command.standard_output = Output::discard;
    command.standard_error = Output::discard;
    done = run(command);
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->succeeded());
    EXPECT_TRUE(done->standard_output.empty());
    EXPECT_TRUE(done->standard_error.empty());
}

TEST(Process, CapturedOutputIsKeptUpToTheLimitAndTheChildStillEnds) {
    // Far more than a pipe holds, on both streams: the child is never left waiting on a full pipe.
    Command command =
        shell("head -c 1048576 /dev/zero | tr '\\0' o; head -c 1048576 /dev/zero | tr '\\0' e >&2");
    const struct {
        std::size_t limit;
        std::size_t kept;
        bool cut;
    } cases[] = {{0, 0, true},
                 {1, 1, true},
                 {5000, 5000, true},
                 {1 << 20, 1 << 20, false},
                 {SIZE_MAX, 1 << 20, false}};
    for (const auto& c : cases) {
        command.capture_limit = c.limit;
        auto done = run(command);
        ASSERT_TRUE(done);
        EXPECT_TRUE(done->succeeded()) << c.limit;
        EXPECT_EQ(out_of(*done), std::string(c.kept, 'o')) << c.limit;
        EXPECT_EQ(done->standard_error.expose_text(), std::string(c.kept, 'e')) << c.limit;
        EXPECT_EQ(done->capture_cut, c.cut) << c.limit;
    }
}

TEST(Process, InputIsWrittenAndClosed) {
    // More than a pipe holds, while the child writes it back: neither side may wait for the other.
    std::string big(1 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    Command command;
    command.program = "cat";
    for (std::string_view input :
         {std::string_view(big), std::string_view("one line\n"), std::string_view()}) {
        command.input = byte_view(input);
        auto done = run(command);
        ASSERT_TRUE(done);
        EXPECT_TRUE(done->succeeded());
        EXPECT_EQ(done->standard_output.expose_text(), input);
    }

    // Without input, standard input is empty (cat ends at once).
    command.input.reset();
    auto done = run(command);
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->succeeded());
    EXPECT_TRUE(done->standard_output.empty());
}

TEST(Process, AChildThatIgnoresItsInputDoesNotHurtTheCaller) {
    const std::string big(1 << 20, 'x');
    Command command = shell("exec 0<&-; exit 0");
    command.input = byte_view(big);
    auto done = run(command);
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->succeeded());
    // No SIGPIPE was left pending either.
    sigset_t pending;
    sigemptyset(&pending);
    ASSERT_EQ(::sigpending(&pending), 0);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST(Process, ASignalEndingTheChildIsReported) {
    auto done = run(shell("kill -TERM $$"));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->signal, SIGTERM);
    EXPECT_EQ(done->exit_code, -1);
    EXPECT_FALSE(done->succeeded());
}

// A program that hangs, holding its output open or not, with a child of its own that hangs too: the
// limit ends both, whether the run waits for output or for the program's end.
TEST(Process, ATimeLimitEndsTheProgramAndWhatItStartedInItsGroup) {
    using namespace std::chrono_literals;
    test::TempDir dir;
    for (const Output output : {Output::capture, Output::discard}) {
        const std::filesystem::path pids = dir / "pids";
        std::filesystem::remove(pids);
        Command hang = shell("sleep 30 & echo $$ $! > '" + pids.string() + "'; wait");
        hang.standard_output = output;
        hang.standard_error = output;
        hang.time_limit = 300ms;
        const auto started = std::chrono::steady_clock::now();
        const auto done = run(hang);
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(done);
        EXPECT_TRUE(done->timed_out);
        EXPECT_EQ(done->signal, SIGKILL);
        EXPECT_FALSE(done->succeeded());
        EXPECT_GE(took, 300ms);
        EXPECT_LT(took, 5s);
        std::istringstream started_pids(test::read_file_or_fail(pids));
        pid_t shell_pid = -1, sleep_pid = -1;
        started_pids >> shell_pid >> sleep_pid;
        ASSERT_GT(sleep_pid, 0);
        EXPECT_TRUE(process_has_ended(shell_pid));
        // The sleeping child, now another's to reap, has ended (or waits to be reaped).
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (!process_has_ended(sleep_pid) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(process_has_ended(sleep_pid));
    }

    // Output held open past the limit by what the program left behind ends the run too.
    Command leaves_a_child = shell("sleep 30 &");
    leaves_a_child.time_limit = 300ms;
    const auto left = run(leaves_a_child);
    ASSERT_TRUE(left);
    EXPECT_TRUE(left->timed_out);
    EXPECT_EQ(left->exit_code, 0);
    EXPECT_FALSE(left->succeeded());

    // Within the limit a run is as it is without one.
    Command quick = shell("echo done; exit 4");
    quick.time_limit = 10s;
    const auto finished = run(quick);
    ASSERT_TRUE(finished);
    EXPECT_FALSE(finished->timed_out);
    EXPECT_EQ(finished->exit_code, 4);
    EXPECT_EQ(out_of(*finished), "done\n");
}

TEST(Process, ChildStartsWithDefaultSignalsWhateverTheCallerIgnoresOrBlocks) {
    ZVM_SKIP_WITHOUT_PROC("the child's blocked and ignored signals");
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
    sigset_t block, previous_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &previous_mask), 0);

    Command command;
    command.program = "grep";
    command.arguments = {"-E", "^Sig(Ign|Blk)", "/proc/self/status"};
    auto done = run(command);

    ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    ::sigaction(SIGPIPE, &previous, nullptr);
    ASSERT_TRUE(done);
    // Bit N-1 stands for signal N; glibc keeps its own signals (32 and up) ignored in every child.
    unsigned long long blocked = 0, ignored = 0;
    ASSERT_EQ(std::sscanf(out_of(*done).c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2);
    EXPECT_EQ(blocked & 0x7FFFFFFFu, 0u);
    EXPECT_EQ(ignored & 0x7FFFFFFFu, 0u);
}

TEST(Process, FindsProgramsThroughPath) {
    test::TempDir bin;
    test::write_script(bin.path(), "zvm-fake-tool", "printf 'fake %s' \"$1\"");
    Command command;
    command.program = "zvm-fake-tool";
    command.arguments = {"ran"};
    EXPECT_EQ(run(command).error().error_number, ENOENT);
    test::ScopedPath path(bin.path());
    auto done = run(command);
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(out_of(*done), "fake ran");
}

TEST(Process, RunsInTheWorkingFolderGiven) {
    test::TempDir dir;
    Command command = shell("pwd");
    command.working_directory = dir.path();
    auto done = run(command);
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(out_of(*done), dir.path().string() + "\n");

    // A folder that cannot be entered: the program cannot be started.
    command.working_directory = dir / "missing";
    auto missing = run(command);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().error_number, ENOENT);
}

// An inherited standard output gets what this process printed before the child, then the child's
// output, in that order, even when it is a pipe (where stdio buffers fully).
TEST(Process, AnInheritedStreamKeepsTheOrderOfLines) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    std::fputs("before\n", stdout);
    Command command = shell("echo child; echo child-error >&2");
    command.standard_output = Output::inherit;
    command.standard_error = Output::discard;
    auto done = run(command);
    std::fputs("after\n", stdout);
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(fds[1]);
    std::string seen;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) seen.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_TRUE(done->succeeded());
    EXPECT_EQ(seen, "before\nchild\nafter\n");
    EXPECT_TRUE(done->standard_output.empty());
}

}  // namespace
}  // namespace zvm::os
