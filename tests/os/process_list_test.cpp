#include "os/process_list.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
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
    // A failed start is recorded with EXPECT, as gtest's fatal assertions cannot be used in a
    // constructor. pid_ then stays -1 and the destructor has nothing to stop.
    Running(const fs::path& program, std::vector<std::string> arguments) {
        auto child = start_detached(program.native(), arguments);
        EXPECT_TRUE(child);
        if (child) pid_ = child->pid;  // input stays open: the stand-in keeps waiting
        if (child) input_ = std::move(child->input);
    }
    ~Running() {
        // The guard matters because kill() takes -1 to mean every process the caller may signal.
        // The result is dropped, as a destructor has no way to return it.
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
    // An error turns into an empty list below, which would satisfy a check for no processes; this
    // expectation is what makes the test fail in that case.
    EXPECT_TRUE(pids) << pids.error();
    return pids.value_or(std::vector<pid_t>{});
}

// A process just started shows its own command line only once it has executed its program.
bool eventually_found(std::string_view name, const std::vector<std::string>& arguments,
                      const std::vector<pid_t>& expected) {
    // The whole list is compared, so one pid too many keeps the poll going until it fails, just as
    // a missing one does.
    return test::eventually([&] { return found(name, arguments) == expected; }, 10s);
}

TEST(CommandMatches, OnlyTheProgramNameWithExactlyTheArguments) {
    const std::vector<std::string> args{"--root", "/h/test/participants/a b"};
    struct Case {
        std::vector<std::string_view> argv;
        bool matches;
    };
    // The last path component of the first argument must equal the name, and the rest must equal
    // the arguments one for one. "my-zvm-connector" and "zvm-connector-installer" contain the name
    // but differ from it, and a script run through /bin/sh counts as "sh".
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
    // The first root is a prefix of this one, so a search by prefix or substring would mix up the
    // two participants.
    const std::string other_root = root + "-two";

    // All four run at the same time, so each lookup below has three near misses to reject: another
    // root, another program or an additional argument.
    Running mine(connector, {"--root", root});
    Running other(connector, {"--root", other_root});
    Running service(installer, {"--root", root});
    Running extra(connector, {"--root", root, "extra"});

    EXPECT_TRUE(eventually_found("zvm-connector", {"--root", root}, {mine.pid()}));
    EXPECT_TRUE(eventually_found("zvm-connector", {"--root", other_root}, {other.pid()}));
    EXPECT_TRUE(eventually_found("zvm-connector-installer", {"--root", root}, {service.pid()}));
    EXPECT_TRUE(eventually_found("zvm-connector", {"--root", root, "extra"}, {extra.pid()}));
    // Arguments are compared as text, not as paths: a trailing slash names the same folder but
    // does not match. No polling is needed, since the processes were all seen above.
    EXPECT_TRUE(found("zvm-connector", {"--root", root + "/"}).empty());
}

TEST(StatusRealUid, TheFirstFieldOfTheUidLine) {
    struct Case {
        std::string_view status;
        std::optional<uid_t> uid;
    };
    // The label must start a line, so "XUid:" is not taken for it. The first field must be a
    // number throughout: "12x" gives nothing rather than 12, and "-1" is refused, where a
    // conversion to the unsigned uid_t would wrap to a huge id.
    const Case cases[] = {
        {"Name:\tzvm-connector\nUmask:\t0022\nUid:\t501\t0\t0\t0\nGid:\t20\t20\t20\t20\n", 501},
        {"Uid:\t0\t501\t501\t501\n", 0},  // the real id counts, not the effective one
        {"Uid:   65534 65534 65534 65534", 65534},
        {"Name:\tx\nGid:\t0\t0\t0\t0\n", std::nullopt},
        {"Uid:\t\n", std::nullopt},
        {"Uid:\t-1\t0\t0\t0\n", std::nullopt},
        {"Uid:\t12x\t0\n", std::nullopt},
        {"XUid:\t0\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(status_real_uid(c.status), c.uid) << c.status;
}

TEST(Pgrep, ArgumentsNameTheUserAndTheProgram) {
    // pgrep takes the name as a pattern, so a search for "zvm-connector" lists the installer's
    // processes too. The exact comparison of each listed line is still needed afterwards.
    EXPECT_EQ(pgrep_arguments(501, "zvm-connector"),
              (std::vector<std::string>{"-U", "501", "-lf", "zvm-connector"}));
    EXPECT_EQ(pgrep_arguments(0, "zvm-connector-installer"),
              (std::vector<std::string>{"-U", "0", "-lf", "zvm-connector-installer"}));
}

TEST(Pgrep, TheListingIsReadLineByLineAndAFailureIsAnError) {
    using Listing = std::vector<ListedProcess>;
    // Three of the nine lines survive. A line needs a positive pid at its very start, then a space
    // and the command; the rest are skipped without failing the listing. The twenty-digit number
    // does not fit even 64 bits and must not wrap into some other process's pid. The carriage
    // return after 513's command is dropped, as it would spoil an exact match.
    const auto listed = read_pgrep_listing(
        0, 0,
        "412 /Users/a/runtime/zvm-connector --root /Users/a/Library/Application Support/x\n"
        "  77 leading space\n"
        "9x not a pid\n"
        "0 zero\n"
        "nospace\n"
        "\n"
        "513 /x/zvm-connector --root r\r\n"
        "99999999999999999999 too large\n"
        "600 last line without a line feed");
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(*listed, (Listing{{412, "/Users/a/runtime/zvm-connector --root /Users/a/Library/Application Support/x"},
                                {513, "/x/zvm-connector --root r"},
                                {600, "last line without a line feed"}}));
    // pgrep exits with 1 when no process matched, so this is an empty answer and not an error.
    const auto none = read_pgrep_listing(1, 0, "");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    struct Failure {
        int exit_code;
        int signal;
        std::string error;
    };
    for (const Failure& f : {Failure{2, 0, "pgrep exited with status 2"}, Failure{3, 0, "pgrep exited with status 3"},
                             Failure{-1, 9, "pgrep ended by signal 9"}}) {
        // The text holds a well-formed line, which shows that output printed before a failure is
        // thrown away instead of passing for a complete listing.
        const auto failed = read_pgrep_listing(f.exit_code, f.signal, "1 /x/zvm-connector\n");
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), f.error);
    }
}

TEST(Pgrep, ACommandLineMatchesByProgramNameAndWholeArguments) {
    const std::vector<std::string> args{"--root", "/h/test/participants/a b"};
    struct Case {
        std::string_view line;
        bool matches;
    };
    // A flat line no longer shows where one argument ends, so the arguments are matched as one
    // text at the end of it. Taking " --root /h/test/participants/a b" off the last case leaves
    // "/h/Application Support/p/runtime/zvm-connector", whose last component is the name. With two
    // spaces before --root, a space would remain on the name and spoil it.
    const Case cases[] = {
        {"/x/runtime/zvm-connector --root /h/test/participants/a b", true},
        {"zvm-connector --root /h/test/participants/a b", true},
        {"/x/runtime/zvm-connector-installer --root /h/test/participants/a b", false},
        {"/x/zvm-connector --root /h/test/participants/a", false},
        {"/x/zvm-connector --root /h/test/participants/a b/", false},
        {"/x/zvm-connector --root /h/test/participants/a b x", false},
        {"/x/zvm-connector --root", false},
        {"/x/zvm-connector  --root /h/test/participants/a b", false},
        {"/x/my-zvm-connector --root /h/test/participants/a b", false},
        {"/x/zvm-connector--root /h/test/participants/a b", false},
        // A program path may hold spaces (every install root does): all before the arguments is it.
        {"/h/Application Support/p/runtime/zvm-connector --root /h/test/participants/a b", true},
    };
    for (const Case& c : cases) EXPECT_EQ(command_line_matches(c.line, "zvm-connector", args), c.matches) << c.line;

    // With the program's path: exactly that path.
    const std::vector<std::string> service{"platform-service"};
    const std::string_view program = "/h/p/runtime/zvm-connector-installer";
    EXPECT_TRUE(command_line_matches("/h/p/runtime/zvm-connector-installer platform-service",
                                     "zvm-connector-installer", service, program));
    EXPECT_FALSE(command_line_matches("/other/runtime/zvm-connector-installer platform-service",
                                      "zvm-connector-installer", service, program));
    // The right path does not make up for other arguments; both have to match.
    EXPECT_FALSE(command_line_matches("/h/p/runtime/zvm-connector-installer uninstall", "zvm-connector-installer",
                                      service, program));
}

// A process of another user with exactly our Connector's command line: never ours to find or stop.
TEST(FindProcesses, AProcessOfAnotherUserIsNeverFound) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
    test::TempDir dir;
    const fs::path connector = test::install_standin(dir.path());
    fs::create_directories(dir / "pids");
    // The decoy gives up root before it runs the program, so its new user must be able to pass
    // through the temporary folder and create the pid file in "pids".
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod((dir / "pids").c_str(), 0777), 0);
    const std::string pid_file = "ZVM_STANDIN_PID_FILE=" + (dir / "pids/decoy").string();
    const std::vector<std::string> args{"--root", (dir / "victim root").string()};
    const pid_t decoy = ::fork();
    ASSERT_GE(decoy, 0);
    if (decoy == 0) {
        const int null = ::open("/dev/null", O_RDONLY);
        // _exit skips the exit handlers and stdio buffers copied from the parent, so a failed
        // child cannot print or run parts of the test program a second time.
        if (null < 0 || ::dup2(null, STDIN_FILENO) < 0) ::_exit(127);
        // The group goes first: once the user id is no longer root, the process may not change its
        // group.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(127);
        char* const env[] = {const_cast<char*>(pid_file.c_str()), nullptr};
        ::execle(connector.c_str(), connector.c_str(), args[0].c_str(), args[1].c_str(), nullptr, env);
        ::_exit(127);
    }
    // The stand-in writes its pid file once it runs the program with its command line.
    EXPECT_TRUE(test::eventually([&] { return fs::exists(dir / "pids/decoy"); }, 10s));
    EXPECT_TRUE(found("zvm-connector", args).empty());
    {
        // The same program with the same arguments, but under our own user. Finding it, and it
        // alone, shows that the decoy is left out for its user and not for its command line.
        Running mine(connector, args);
        EXPECT_TRUE(eventually_found("zvm-connector", args, {mine.pid()}));
    }
    EXPECT_TRUE(found("zvm-connector", args).empty());
    ::kill(decoy, SIGKILL);
    ::waitpid(decoy, nullptr, 0);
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
    // The destructor of the block's Running has waited for the process to end, so one look is
    // enough.
    EXPECT_TRUE(found("zvm-connector", args).empty());
}

}  // namespace
}  // namespace zvm::os
