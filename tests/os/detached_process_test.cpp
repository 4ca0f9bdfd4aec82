// start_detached: the child leads a session of its own, reads the bytes given on its standard input,
// writes nowhere, and outlives nothing it should not.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "os/process.hpp"
#include "os/process_stop.hpp"
#include "support/proc.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"

namespace zvm::os {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(StartDetached, TheChildLeadsItsOwnSessionWithOutputDiscarded) {
    test::TempDir dir;
    const fs::path copy = dir / "stdin-copy";
    DetachedChild child;
    {
        test::ScopedEnv env("ZVM_STANDIN_STDIN_COPY", copy.string());
        auto started = start_detached(test::install_standin(dir.path()).native(), {"--root", "/nowhere"});
        ASSERT_TRUE(started);
        child = std::move(*started);
    }
    EXPECT_EQ(::getsid(child.pid), child.pid);
    EXPECT_EQ(::getpgid(child.pid), child.pid);
    EXPECT_NE(::getpgid(child.pid), ::getpgid(0));
    if (test::has_proc()) {  // another process's descriptors are visible there only
        for (const char* fd : {"1", "2"}) {
            EXPECT_EQ(fs::read_symlink(fs::path("/proc") / std::to_string(child.pid) / "fd" / fd), "/dev/null");
        }
    }

    ASSERT_TRUE(write_to_child(child.input.get(), bytes_of("two\nlines\n")));
    child.input.reset();
    EXPECT_TRUE(test::eventually([&] { return fs::exists(copy) && fs::file_size(copy) == 10; }, 10s));
    EXPECT_EQ(test::read_file_or_fail(copy), "two\nlines\n");

    // A signal to this process's group does not reach the child.
    EXPECT_FALSE(process_has_ended(child.pid));
    const std::vector<pid_t> pids{child.pid};
    EXPECT_TRUE(terminate_and_wait(pids, 2s));
}

TEST(StartDetached, WritingToAChildThatHasGoneIsAnErrorNotASignal) {
    test::TempDir dir;
    auto child = start_detached(test::install_standin(dir.path()).native(), {});
    ASSERT_TRUE(child);
    ::kill(child->pid, SIGKILL);
    ASSERT_TRUE(test::eventually([&] { return process_has_ended(child->pid); }, 5s));
    const std::string big(1 << 20, 'x');
    const auto written = write_to_child(child->input.get(), bytes_of(big));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "Broken pipe");
}

TEST(StartDetached, AProgramThatDoesNotExistIsAStartFailure) {
    auto child = start_detached("/nonexistent/zvm-connector", {});
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().text(), "No such file or directory");
}

TEST(ReapDetachedChildren, LeavesNoZombieBehind) {
    test::TempDir dir;
    auto child = start_detached(test::install_standin(dir.path()).native(), {});
    ASSERT_TRUE(child);
    ::kill(child->pid, SIGKILL);
    // A zombie still answers kill(pid, 0); only a reaped process is gone.
    EXPECT_TRUE(test::eventually(
        [&] {
            reap_detached_children();
            return ::kill(child->pid, 0) != 0 && errno == ESRCH;
        },
        5s));
}

}  // namespace
}  // namespace zvm::os
