// zvm-long-term run as the real program: the phrase from a stand-in dialog (osascript on PATH) that
// gives one answer per call, values on standard input, and the store it makes opened by the real
// installer's macos-notarize with a stand-in xcrun.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/environment.hpp"
#include "support/fake_program.hpp"
#include "support/long_term_store.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "zvm_install/custody/phrase.hpp"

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
