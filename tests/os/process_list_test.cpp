#include "os/process_list.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/process.hpp"
#include "os/process_stop.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"

namespace zvm::os {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A stand-in started detached under a given program name with given arguments; stopped by its pid.
class Running {
public:
    Running(const fs::path& program, std::vector<std::string> arguments) {
        auto child = start_detached(program.native(), arguments);
        EXPECT_TRUE(child);
        if (child) pid_ = child->pid;  // input stays open: the stand-in keeps waiting
        if (child) input_ = std::move(child->input);
    }
    ~Running() {
        if (pid_ > 0) (void)terminate_and_wait(std::span(&pid_, 1), 2s);
        reap_detached_children();
    }
    [[nodiscard]] pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    base::UniqueFd input_;
};

std::vector<pid_t> found(std::string_view name, const std::vector<std::string>& arguments) {
    auto pids = find_processes(name, arguments);
    EXPECT_TRUE(pids) << pids.error();
    return pids.value_or(std::vector<pid_t>{});
}

// A process just started shows its own command line only once it has executed its program.
bool eventually_found(std::string_view name, const std::vector<std::string>& arguments,
                      const std::vector<pid_t>& expected) {
    return test::eventually([&] { return found(name, arguments) == expected; }, 10s);
}

TEST(CommandMatches, OnlyTheProgramNameWithExactlyTheArguments) {
    const std::vector<std::string> args{"--root", "/h/test/participants/a b"};
    struct Case {
        std::vector<std::string_view> argv;
        bool matches;
    };
    const std::vector<Case> cases = {
        {{"/x/runtime/zvm-connector", "--root", "/h/test/participants/a b"}, true},
        {{"zvm-connector", "--root", "/h/test/participants/a b"}, true},
        {{"/x/runtime/zvm-connector-installer", "--root", "/h/test/participants/a b"}, false},
        {{"/x/runtime/zvm-connector-installer", "platform-service"}, false},
        {{"/x/zvm-connector", "--root", "/h/test/participants/a"}, false},
        {{"/x/zvm-connector", "--root", "/h/test/participants/a b/"}, false},
        {{"/x/zvm-connector", "--root", "/h/test/participants/a b", "x"}, false},
        {{"/x/zvm-connector", "--root"}, false},
        {{"/x/my-zvm-connector", "--root", "/h/test/participants/a b"}, false},
        {{"/bin/sh", "/x/zvm-connector", "--root", "/h/test/participants/a b"}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(command_matches(c.argv, "zvm-connector", args), c.matches)
            << testing::PrintToString(c.argv);
    }
}

TEST(FindProcesses, FindsTheProgramByNameAndWholeArgumentsOnly) {
    test::TempDir dir;
    const fs::path connector = test::install_standin(dir / "a", "zvm-connector");
    const fs::path installer = test::install_standin(dir / "b", "zvm-connector-installer");
    const std::string root = (dir / "Application Support/test/participants/one").string();
    const std::string other_root = root + "-two";

    Running mine(connector, {"--root", root});
    Running other(connector, {"--root", other_root});
    Running service(installer, {"--root", root});
    Running extra(connector, {"--root", root, "extra"});

    EXPECT_TRUE(eventually_found("zvm-connector", {"--root", root}, {mine.pid()}));
    EXPECT_TRUE(eventually_found("zvm-connector", {"--root", other_root}, {other.pid()}));
    EXPECT_TRUE(eventually_found("zvm-connector-installer", {"--root", root}, {service.pid()}));
    EXPECT_TRUE(eventually_found("zvm-connector", {"--root", root, "extra"}, {extra.pid()}));
    EXPECT_TRUE(found("zvm-connector", {"--root", root + "/"}).empty());
}

TEST(FindProcesses, AnEndedProcessIsNotFound) {
    test::TempDir dir;
    const fs::path connector = test::install_standin(dir.path());
    const std::vector<std::string> args{"--root", (dir / "root").string()};
    pid_t pid = -1;
    {
        Running running(connector, args);
        pid = running.pid();
        EXPECT_TRUE(eventually_found("zvm-connector", args, {pid}));
    }
    EXPECT_TRUE(found("zvm-connector", args).empty());
}

}  // namespace
}  // namespace zvm::os
