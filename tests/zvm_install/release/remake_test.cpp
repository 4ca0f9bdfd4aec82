// The staged installer's check before an uninstall, on staged folders of its own: a program that
// hangs is ended with its process group after the time limit.
#include "zvm_install/release/remake.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "os/process_stop.hpp"
#include "support/fake_program.hpp"
#include "support/temp_dir.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(StagedInstallerCheck, AHelpThatHangsIsEndedWithWhatItStartedAfterTheTimeLimit) {
    EXPECT_EQ(help_timed_out(kStagedHelpTimeLimit), "help did not finish within 30 s");

    test::TempDir staged;
    const fs::path pids = staged / "pids";
    // It starts a program of its own that hangs too, then waits for it.
    test::write_script(staged.path(), "zvm-connector-installer",
                       "sleep 30 & echo $$ $! > '" + pids.string() + "'; wait\n");
    const auto started = std::chrono::steady_clock::now();
    const auto checked = check_staged_installer_runs(staged.path(), 400ms);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), "staged installer does not run: help did not finish within 400 ms");
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 5s);

    std::istringstream recorded(test::read_file_or_fail(pids));
    pid_t installer = -1, child = -1;
    recorded >> installer >> child;
    ASSERT_GT(child, 0);
    EXPECT_TRUE(os::process_has_ended(installer));
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!os::process_has_ended(child) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(os::process_has_ended(child));

    // One that answers in time passes.
    test::write_script(staged.path(), "zvm-connector-installer", "exit 0\n");
    const auto quick = check_staged_installer_runs(staged.path(), 10s);
    EXPECT_TRUE(quick) << quick.error();
}

}  // namespace
}  // namespace zvm::install
