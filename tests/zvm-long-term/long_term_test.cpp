// zvm-long-term run as the real program: the phrase from a stand-in dialog (osascript on PATH) that
// gives one answer per call, values on standard input, and the store it makes opened by the real
// installer's macos-notarize with a stand-in xcrun.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/os_error.hpp"
#include "support/environment.hpp"
#include "support/fake_program.hpp"
#include "support/long_term_store.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "zvm_install/custody/phrase.hpp"
#include "zvm_install/persist/long_term.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;

const fs::path kProgram = fs::path(ZVM_BUILD_ROOT) / "zvm-long-term";
const fs::path kInstaller = fs::path(ZVM_BUILD_ROOT) / "zvm-connector-installer";

class LongTermProgram : public testing::Test {
protected:
    LongTermProgram() {
        fs::create_directories(bin_);
        environment_.unset("APPLE_NOTARIZATION_APPLE_ID")
            .unset("APPLE_NOTARIZATION_APP_SPECIFIC_PASSWORD")
            .unset("APPLE_NOTARIZATION_TEAM_ID");
        answer({std::string(test::kLongTermPhrase)});
    }

    // A dialog whose n-th run answers answers[n-1] (the last one again after that), each run counted.
    void answer(const std::vector<std::string>& answers) {
        std::string lines;
        for (const std::string& a : answers) lines += a + "\n";
        test::write_file_or_fail(answers_, lines);
        test::write_script(bin_, "osascript",
                           "n=$(cat '" + calls_.string() +
                               "' 2>/dev/null | wc -l)\n"
                               "echo called >> '" +
                               calls_.string() +
                               "'\n"
                               "a=$(sed -n \"$((n + 1))p\" '" +
                               answers_.string() +
                               "')\n"
                               "[ -n \"$a\" ] || a=$(tail -n 1 '" +
                               answers_.string() +
                               "')\n"
                               "printf 'button returned:OK, text returned:%s\\n' \"$a\"");
        fs::remove(calls_);
    }
    int dialogs() const { return test::phrase_dialog_calls(calls_); }

    test::ProgramOutput run(const std::vector<std::string>& args) {
        return test::run_program(kProgram, args);
    }

    // The program with `input` as its standard input (a file, not a terminal).
    test::ProgramOutput run_with_input(const std::vector<std::string>& args, const std::string& input) {
        test::write_file_or_fail(input_, input);
        std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\" < '" + input_.string() + "'",
                                          kProgram.string()};
        shell.insert(shell.end(), args.begin(), args.end());
        return test::run_program("/bin/sh", shell);
    }

    // Every entry of the long-term root's parent: a failed or refused init leaves nothing beside it.
    std::vector<std::string> beside_root() const {
        std::vector<std::string> names;
        if (!fs::exists(root_.parent_path())) return names;
        for (const auto& entry : fs::directory_iterator(root_.parent_path()))
            names.push_back(entry.path().filename().string());
        return names;
    }

    test::ScopedHome home_;
    test::TempDir dir_;
    const fs::path bin_ = dir_ / "bin";
    const fs::path calls_ = dir_ / "dialog-calls.txt";
    const fs::path answers_ = dir_ / "dialog-answers.txt";
    const fs::path input_ = dir_ / "input.txt";
    const fs::path root_ = test::founder_long_term_root(home_.path());
    test::ScopedEnvironment environment_;
    test::ScopedPath path_{bin_};
};

TEST_F(LongTermProgram, InitSetAndLabelsMakeAStoreThatNotarizeOpens) {
    // Typed with capitals and extra spaces: the phrase is normalised as the release tools do.
    answer({"  Amber HARBOR   lantern ", "amber harbor lantern"});
    auto init = run({"init"});
    EXPECT_EQ(init.out, "long_term=created\nroot=" + root_.string() + "\n");
    EXPECT_EQ(init.err, "");
    EXPECT_EQ(init.status, 0);
    EXPECT_EQ(dialogs(), 2);
    EXPECT_EQ(test::mode_of(root_), 0700u);
    EXPECT_EQ(test::mode_of(root_ / "kdf.json"), 0600u);
    EXPECT_EQ(beside_root(), std::vector<std::string>{"founder-long-term"});
    const auto record = KdfRecord::parse(test::read_file_or_fail(root_ / "kdf.json"));
    ASSERT_TRUE(record) << record.error();
    EXPECT_TRUE(parse_kdf(*record)) << test::read_file_or_fail(root_ / "kdf.json");

    answer({std::string(test::kLongTermPhrase)});
    const std::vector<std::pair<std::string, std::string>> secrets = {
        {"apple.notarization.apple_id", "first@example.com\n"},
        {"apple.notarization.app_specific_password", "abcd-efgh-ijkl-mnop\n"},
        {"apple.notarization.team_id", "TEAMFIRST"},
        {"apple.notarization.apple_id", "  store@example.com \r\n"},  // a later value replaces
        {"apple.notarization.team_id", "STORETEAM\n"},
    };
    for (const auto& [label, value] : secrets) {
        const auto set = run_with_input({"set", label}, value);
        EXPECT_EQ(set.out, "secret_set=" + label + "\n");
        EXPECT_EQ(set.err, "");
        EXPECT_EQ(set.status, 0);
    }
    EXPECT_EQ(dialogs(), 5);

    const auto labels = run({"labels"});
    EXPECT_EQ(labels.out,
              "label=apple.notarization.app_specific_password\nlabel=apple.notarization.apple_id\n"
              "label=apple.notarization.team_id\n");
    EXPECT_EQ(labels.err, "");
    EXPECT_EQ(labels.status, 0);

    // The real notarize reads all three from the store, asking for the phrase each time.
    const fs::path zip = dir_ / "release.zip";
    const fs::path xcrun_args = dir_ / "xcrun-args.txt";
    test::write_file_or_fail(zip, "PK zip");
    test::write_script(bin_, "xcrun",
                       "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + xcrun_args.string() +
                           "'\necho '{\"status\":\"Accepted\",\"id\":\"x\"}'");
    answer({std::string(test::kLongTermPhrase)});
    const auto notarize = test::run_program(kInstaller, {"macos-notarize", zip.string()});
    EXPECT_EQ(notarize.err, "");
    EXPECT_EQ(notarize.status, 0);
    EXPECT_TRUE(notarize.out.ends_with("notarytool=accepted\n")) << notarize.out;
    EXPECT_EQ(dialogs(), 3);
    const std::string args = test::read_file_or_fail(xcrun_args);
    EXPECT_NE(args.find("\n--apple-id\nstore@example.com\n--password\nabcd-efgh-ijkl-mnop\n--team-id\n"
                        "STORETEAM\n"),
              std::string::npos)
        << args;
}

TEST_F(LongTermProgram, AnExistingStoreIsRefusedBeforeAnyPhraseIsAsked) {
    ASSERT_EQ(run({"init"}).status, 0);
    const std::string kdf = test::read_file_or_fail(root_ / "kdf.json");
    const std::string identity = test::read_file_or_fail(root_ / "persist/identity.json");
    fs::remove(calls_);
    const std::string refused =
        "zvm-long-term: long-term store already exists at " + root_.string() + "; it is kept as it is\n";
    auto again = run({"init"});
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.err, refused);
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(dialogs(), 0);
    EXPECT_EQ(test::read_file_or_fail(root_ / "kdf.json"), kdf);
    EXPECT_EQ(test::read_file_or_fail(root_ / "persist/identity.json"), identity);

    // Anything in its place counts, a link or an empty folder too.
    fs::rename(root_, dir_ / "moved");
    for (bool link : {true, false}) {
        if (link) {
            fs::create_directory_symlink(dir_ / "moved", root_);
        } else {
            fs::create_directory(root_);
        }
        again = run({"init"});
        EXPECT_EQ(again.err, refused);
        EXPECT_EQ(again.status, 1);
        fs::remove(root_);
    }
    EXPECT_EQ(dialogs(), 0);
}

TEST_F(LongTermProgram, TwoDifferentPhrasesMakeNothing) {
    answer({"amber harbor lantern", "amber harbor lanterns"});
    const auto init = run({"init"});
    EXPECT_EQ(init.out, "");
    EXPECT_EQ(init.err, "zvm-long-term: the two long-term phrases differ\n");
    EXPECT_EQ(init.status, 1);
    EXPECT_EQ(dialogs(), 2);
    EXPECT_FALSE(fs::exists(root_));
    EXPECT_TRUE(beside_root().empty());

    // A phrase that is not one fails on the first answer.
    answer({"amber harbor"});
    EXPECT_EQ(run({"init"}).err, "zvm-long-term: long-term phrase must be exactly three words\n");
    EXPECT_EQ(dialogs(), 1);
    EXPECT_FALSE(fs::exists(root_));
}

TEST_F(LongTermProgram, FailuresSayWhatWentWrong) {
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string err;
        int dialogs;
    };
    // Without a store.
    for (const Case& c : std::vector<Case>{
             {{"set", "bunny.api_key"}, "x", "long-term persist is not installed", 1},
             {{"labels"}, "", "long-term persist is not installed", 1},
             {{"set", "two words"},
              "x",
              "secret label must be printable ASCII without spaces (for example bunny.api_key)",
              0},
             {{"set", ""},
              "x",
              "secret label must be printable ASCII without spaces (for example bunny.api_key)",
              0},
             {{"set"}, "x", "unknown command; run zvm-long-term help", 0},
             {{"set", "a", "b"}, "x", "unknown command; run zvm-long-term help", 0},
             {{}, "", "unknown command; run zvm-long-term help", 0},
             {{"remove", "a"}, "", "unknown command; run zvm-long-term help", 0},
         }) {
        fs::remove(calls_);
        const auto run = run_with_input(c.args, c.input);
        EXPECT_EQ(run.out, "") << c.args.size();
        EXPECT_EQ(run.err, "zvm-long-term: " + c.err + "\n");
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(dialogs(), c.dialogs) << c.err;
    }

    ASSERT_EQ(run({"init"}).status, 0);
    for (const Case& c : std::vector<Case>{
             {{"set", "bunny.api_key"}, " \n\t\n", "secret value is empty", 1},
             {{"set", "bunny.api_key"},
              std::string(65537, 'k'),
              "secret value is longer than 65536 bytes",
              1},
             {{"set", "bunny.api_key"}, "\xff\xfe", "secret value is not valid UTF-8", 1},
         }) {
        fs::remove(calls_);
        const auto run = run_with_input(c.args, c.input);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "zvm-long-term: " + c.err + "\n");
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(dialogs(), c.dialogs) << c.err;
    }
    // 65536 bytes are fine; nothing failed above was stored.
    EXPECT_EQ(run_with_input({"set", "big"}, std::string(65536, 'k')).status, 0);
    EXPECT_EQ(run({"labels"}).out, "label=big\n");

    // A wrong phrase opens nothing and asks for no value.
    answer({"amber harbor lanterns"});
    const auto wrong = run_with_input({"set", "bunny.api_key"}, "x");
    EXPECT_EQ(wrong.err, "zvm-long-term: long-term persist could not be unlocked\n");
    EXPECT_EQ(wrong.status, 1);

    environment_.unset("HOME");
    EXPECT_EQ(run({"init"}).err, "zvm-long-term: HOME is not set\n");
}

// zvm-long-term with a pseudo-terminal as its standard input and error and no dialog (no osascript
// on PATH): the test types the phrase and the value, and sees neither on the screen.
TEST_F(LongTermProgram, OnATerminalThePhraseAndTheValueAreTypedWithoutEcho) {
    test::make_long_term_store(root_, {});
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    int out[2];
    ASSERT_TRUE(base::make_close_on_exec_pipe(out));
    test::TempDir empty;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setsid();
        ::dup2(slave, STDIN_FILENO);
        ::dup2(slave, STDERR_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::setenv("PATH", empty.path().c_str(), 1);
        ::execl(kProgram.c_str(), kProgram.c_str(), "set", "bunny.api_key", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    // A test that fails half-way leaves no child waiting for keys and no descriptor open.
    struct Cleanup {
        pid_t child;
        bool reaped = false;
        base::UniqueFd master, slave, out;
        ~Cleanup() {
            if (!reaped) {
                ::kill(child, SIGKILL);
                ::waitpid(child, nullptr, 0);
            }
        }
    } cleanup{child, false, base::UniqueFd(master), base::UniqueFd(slave), base::UniqueFd(out[0])};

    std::string screen;
    const auto read_until = [&](std::string_view text,
                                std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (screen.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd fd{master, POLLIN, 0};
            if (::poll(&fd, 1, 100) <= 0) continue;
            char buffer[256];
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0) break;
            screen.append(buffer, static_cast<std::size_t>(n));
        }
        return screen.find(text) != std::string::npos;
    };
    const auto echo_off = [&] {
        for (int i = 0; i < 2000; ++i) {
            termios settings{};
            if (::tcgetattr(slave, &settings) == 0 && (settings.c_lflag & ECHO) == 0) return true;
            ::usleep(10'000);
        }
        return false;
    };
    const auto type = [&](std::string_view keys) {
        ASSERT_EQ(::write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    };

    EXPECT_TRUE(read_until("long-term phrase: "));
    ASSERT_TRUE(echo_off());
    type("Amber harbor lantern\n");
    EXPECT_TRUE(read_until("secret value for bunny.api_key: "));
    ASSERT_TRUE(echo_off());
    type("  typed-api-key \n");

    std::string printed;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0)
        printed.append(buffer, static_cast<std::size_t>(n));
    int status = 0;
    ::waitpid(child, &status, 0);
    cleanup.reaped = true;
    read_until("(the rest of the screen)", std::chrono::milliseconds(200));

    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(printed, "secret_set=bunny.api_key\n");
    EXPECT_EQ(screen.find("typed-api-key"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("harbor"), std::string::npos) << screen;
    auto store = long_term::open(root_, test::kLongTermPhrase);
    ASSERT_TRUE(store) << store.error();
    auto value = store->get_secret("bunny.api_key");
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(value->expose(), "typed-api-key");
}

TEST_F(LongTermProgram, HelpNamesTheCommands) {
    const auto help = run({"help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    for (const char* command : {"zvm-long-term init", "zvm-long-term set LABEL", "zvm-long-term labels"})
        EXPECT_NE(help.out.find(command), std::string::npos) << command;
    EXPECT_EQ(dialogs(), 0);
}

}  // namespace
}  // namespace zvm::install
