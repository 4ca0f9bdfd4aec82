// macos-notarize ZIP, run as the real program with a stand-in xcrun on PATH that records its
// arguments, prints progress on standard error (the installer's own) and a verdict on standard
// output (read by the installer) and exits with a status of its choosing, and
// credentials from the environment or from a long-term store made by the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/environment.hpp"
#include "support/fake_program.hpp"
#include "support/long_term_store.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;

// The tests start the built binary by its full path, so changing PATH affects only the tools that
// the installer looks up itself.
const fs::path kInstaller = fs::path(ZVM_BUILD_ROOT) / "zvm-connector-installer";

// What notarytool prints on standard output with --output-format json once the service accepted the
// archive, and the same shown by the installer.
constexpr std::string_view kAcceptedAnswer =
    "{\"id\":\"2efe2717-52ef-43a5-96dc-0797e4ca1041\",\"status\":\"Accepted\",\"message\":\"Processing "
    "complete\"}\n";
// The message comes first and unindented although it is the last key of the JSON, then id and
// status follow with two spaces each. The closing notarytool=accepted line is not part of it,
// because the tests add that line only for a success.
constexpr std::string_view kAcceptedShown =
    "Processing complete\n  id: 2efe2717-52ef-43a5-96dc-0797e4ca1041\n  status: Accepted\n";

// Each test starts from a state in which notarizing succeeds: a zip file, three credentials in the
// environment and an xcrun that accepts. A test then takes away or replaces the one thing it is
// about. The paths are built from dir_, so dir_ has to stay declared before them.
class Notarize : public testing::Test {
protected:
    Notarize() {
        fs::create_directories(bin_);
        test::write_file_or_fail(zip_, "PK zip");
        // The blanks and the newline around the team id are deliberate: the argument checks expect
        // plain TEAM123456, so they also prove that values from the environment are trimmed.
        environment_.set("APPLE_NOTARIZATION_APPLE_ID", "dev@example.com")
            .set("APPLE_NOTARIZATION_APP_SPECIFIC_PASSWORD", "abcd-efgh-ijkl-mnop")
            .set("APPLE_NOTARIZATION_TEAM_ID", "  TEAM123456 \n");
        fake_xcrun(0);
    }

    // An xcrun that writes its arguments one per line, prints `progress` on standard error and then
    // `answer` on standard output, and exits with `status`.
    void fake_xcrun(int status, std::string_view answer = kAcceptedAnswer, std::string_view progress = "") {
        // The answer and the progress go through files that the script prints with cat, so quotes,
        // control bytes and very long texts need no shell quoting.
        test::write_file_or_fail(answer_, answer);
        test::write_file_or_fail(progress_, progress);
        // The argument file is overwritten on each run, so it describes only the latest one. Its
        // path and the other two stand in single quotes inside the script, so the temporary folder
        // must not have a single quote in its name.
        test::write_script(bin_, "xcrun",
                           "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + args_.string() +
                               "'\ncat '" + progress_.string() + "' >&2\ncat '" + answer_.string() +
                               "'\nexit " + std::to_string(status));
    }

    // The script creates the argument file as its first step, so a missing file means that xcrun
    // was not started at all.
    std::string xcrun_args() const {
        return fs::exists(args_) ? test::read_file_or_fail(args_) : "(not run)";
    }

    // The path is taken as a string and handed on unchanged, which lets a test pass a relative
    // path and find the same text in the error.
    test::ProgramOutput notarize(const std::string& zip) {
        return test::run_program(kInstaller, {"macos-notarize", zip});
    }

    test::ScopedHome home_;
    test::TempDir dir_;
    const fs::path bin_ = dir_ / "bin";
    const fs::path args_ = dir_ / "xcrun-args.txt";
    const fs::path answer_ = dir_ / "xcrun-answer.txt";
    const fs::path progress_ = dir_ / "xcrun-progress.txt";
    const fs::path calls_ = dir_ / "dialog-calls.txt";
    const fs::path zip_ = dir_ / "release.zip";
    test::ScopedEnvironment environment_;
    test::ScopedPath path_{bin_};
};

TEST_F(Notarize, SubmitsWithTheCredentialsAndWaits) {
    const auto run = notarize(zip_.string());
    EXPECT_EQ(run.out, std::string(kAcceptedShown) + "notarytool=accepted\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    // One argument per line makes the boundaries visible: a value that was split or joined with
    // its option would change the lines. The order is checked as well.
    EXPECT_EQ(xcrun_args(), "notarytool\nsubmit\n" + zip_.string() +
                                "\n--apple-id\ndev@example.com\n--password\nabcd-efgh-ijkl-mnop\n--team-id\n"
                                "TEAM123456\n--wait\n--output-format\njson\n");
    EXPECT_EQ(test::phrase_dialog_calls(calls_), 0);
}

// Success needs two things together: exit status 0 and one JSON answer whose status is exactly
// "Accepted". The same accepted answer with exit status 1 is a failure, and so is "accepted" in
// lower case.
TEST_F(Notarize, OnlyAnAcceptedVerdictIsSuccessWhateverTheExitStatus) {
    // The installer passes this text through on standard error untouched, so it is expected in
    // every case, ahead of the installer's own failure line.
    const std::string progress =
        "Conducting pre-submission checks for release.zip and initiating connection to the Apple notary "
        "service...\nSubmission ID received\n  id: 2efe2717-52ef-43a5-96dc-0797e4ca1041\nWaiting for "
        "processing to complete.\n";
    const std::string invalid =
        "{\"id\":\"2efe2717-52ef-43a5-96dc-0797e4ca1041\",\"status\":\"Invalid\",\"message\":\"Processing "
        "complete\"}\n";
    const std::string credentials_refused =
        "Error: HTTP status code: 401. Invalid credentials. Username or password is incorrect.\n";
    const std::string failed = "zvm-connector-installer: notarytool submit failed\n";
    // Blanks before a JSON value are legal, so this answer would count as accepted if it were read
    // whole. At 70 * 1024 = 71680 bytes the padding alone passes the limit of 65536, so the
    // verdict is cut off and the run must fail.
    const std::string far_too_long(70 * 1024, ' ');
    // An answer that is not one JSON object with a text status is shown as it came, with a final
    // newline added if it lacks one. In plain text a newline still ends a line while a carriage
    // return becomes \x0d. Inside a JSON value even a newline is escaped, so the message
    // "abcd-efgh-ijkl-mnop\n" appears as (hidden)\x0a and cannot start a line of its own.
    const struct {
        std::string name;
        int exit_status;
        std::string answer;
        std::string out;  // before "notarytool=accepted" when accepted
        bool accepted;
    } cases[] = {
        {"accepted", 0, std::string(kAcceptedAnswer), std::string(kAcceptedShown), true},
        {"accepted without a message or id", 0, "  {\"status\": \"Accepted\"}  \n", "  status: Accepted\n",
         true},
        {"invalid", 0, invalid,
         "Processing complete\n  id: 2efe2717-52ef-43a5-96dc-0797e4ca1041\n  status: Invalid\n", false},
        {"rejected", 0, "{\"id\":\"x\",\"status\":\"Rejected\",\"message\":\"Team is not configured\"}",
         "Team is not configured\n  id: x\n  status: Rejected\n", false},
        {"still in progress", 0, "{\"status\":\"In Progress\"}", "  status: In Progress\n", false},
        {"another spelling", 0, "{\"status\":\"accepted\"}", "  status: accepted\n", false},
        {"accepted but a failed run", 1, std::string(kAcceptedAnswer), std::string(kAcceptedShown), false},
        {"a plain-text error", 1, credentials_refused, credentials_refused, false},
        {"a plain-text error and status 0", 0, credentials_refused, credentials_refused, false},
        {"no answer", 0, "", "", false},
        {"a status that is not text", 0, "{\"status\":true}\n", "{\"status\":true}\n", false},
        {"two answers", 0, std::string(kAcceptedAnswer) + std::string(kAcceptedAnswer),
         std::string(kAcceptedAnswer) + std::string(kAcceptedAnswer), false},
        // What the tool prints is shown as lines of text: no terminal control, no password.
        {"control bytes and the password", 0,
         "Error: \x1b[2Jbad password abcd-efgh-ijkl-mnop\r\nabcd-efgh-ijkl-mnopabcd-efgh-ijkl-mnop",
         "Error: \\x1b[2Jbad password (hidden)\\x0d\n(hidden)(hidden)\n", false},
        {"answer and password in JSON", 0, "{\"status\":\"Invalid\",\"message\":\"abcd-efgh-ijkl-mnop\\n\"}",
         "(hidden)\\x0a\n  status: Invalid\n", false},
        // Only 64 KiB of output are read as the answer.
        {"an answer beyond 64 KiB", 0, far_too_long + std::string(kAcceptedAnswer),
         std::string(64 * 1024, ' ') + "\n(the rest of notarytool's output is not shown)\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The script and both text files are written anew for each row, so nothing carries over
        // from the row before.
        fake_xcrun(c.exit_status, c.answer, progress);
        const auto run = notarize(zip_.string());
        EXPECT_EQ(run.out, c.accepted ? c.out + "notarytool=accepted\n" : c.out);
        EXPECT_EQ(run.err, c.accepted ? progress : progress + failed);
        EXPECT_EQ(run.status, c.accepted ? 0 : 1);
    }
}

TEST_F(Notarize, AMissingToolFailsToStart) {
    test::TempDir empty;
    test::ScopedPath nothing(empty.path(), test::ScopedPath::Mode::only);
    const auto run = notarize(zip_.string());
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "zvm-connector-installer: notarytool failed to start: No such file or directory\n");
    EXPECT_EQ(run.status, 1);
}

TEST_F(Notarize, AZipThatIsNotAFileFailsBeforeAnySecretIsLookedUp) {
    // With all three variables gone, any lookup of a credential would have to open the phrase
    // dialog, which counts its calls. Zero calls at the end therefore show that the zip is checked
    // first.
    environment_.unset("APPLE_NOTARIZATION_APPLE_ID")
        .unset("APPLE_NOTARIZATION_APP_SPECIFIC_PASSWORD")
        .unset("APPLE_NOTARIZATION_TEAM_ID");
    test::fake_phrase_dialog(bin_, calls_);
    // A folder, an absolute path to nothing and a relative path to nothing all give the same
    // error, with the path repeated as it was given.
    for (const std::string& path :
         {dir_.path().string(), (dir_ / "missing.zip").string(), std::string("rel/x.zip")}) {
        const auto run = notarize(path);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "zvm-connector-installer: notarize zip is missing: " + path + "\n");
        EXPECT_EQ(run.status, 1);
    }
    EXPECT_EQ(test::phrase_dialog_calls(calls_), 0);
    EXPECT_EQ(xcrun_args(), "(not run)");
}

TEST_F(Notarize, EachMissingVariableAsksForThePhraseAndOpensTheStore) {
    test::make_long_term_store(test::founder_long_term_root(home_.path()),
                               {{"apple.notarization.apple_id", "store@example.com"},
                                {"apple.notarization.app_specific_password", "store-password"},
                                {"apple.notarization.team_id", "STORETEAM"}});
    test::fake_phrase_dialog(bin_, calls_);
    environment_.unset("APPLE_NOTARIZATION_APP_SPECIFIC_PASSWORD").set("APPLE_NOTARIZATION_TEAM_ID", "   ");
    const auto run = notarize(zip_.string());
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    // Two values are missing, so the phrase is asked for twice: it is not kept from one lookup to
    // the next.
    EXPECT_EQ(test::phrase_dialog_calls(calls_), 2);
    EXPECT_EQ(xcrun_args(), "notarytool\nsubmit\n" + zip_.string() +
                                "\n--apple-id\ndev@example.com\n--password\nstore-password\n--team-id\n"
                                "STORETEAM\n--wait\n--output-format\njson\n");
}

TEST_F(Notarize, ASecretMissingFromTheStoreIsNamed) {
    // The store lacks the team id only, so the other two lookups succeed before the third one
    // fails.
    test::make_long_term_store(test::founder_long_term_root(home_.path()),
                               {{"apple.notarization.apple_id", "store@example.com"},
                                {"apple.notarization.app_specific_password", "store-password"}});
    test::fake_phrase_dialog(bin_, calls_);
    environment_.unset("APPLE_NOTARIZATION_APPLE_ID")
        .unset("APPLE_NOTARIZATION_APP_SPECIFIC_PASSWORD")
        .unset("APPLE_NOTARIZATION_TEAM_ID");
    const auto run = notarize(zip_.string());
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "zvm-connector-installer: apple.notarization.team_id is missing from long-term persist\n");
    EXPECT_EQ(run.status, 1);
    // The third call belongs to the lookup that fails: the store has to be opened before the
    // installer can tell that the entry is missing.
    EXPECT_EQ(test::phrase_dialog_calls(calls_), 3);
    EXPECT_EQ(xcrun_args(), "(not run)");
}

TEST_F(Notarize, WithoutHomeTheStoreCannotBeFound) {
    test::fake_phrase_dialog(bin_, calls_);
    environment_.unset("APPLE_NOTARIZATION_APPLE_ID").unset("HOME");
    const auto run = notarize(zip_.string());
    EXPECT_EQ(run.err, "zvm-connector-installer: HOME is not set\n");
    EXPECT_EQ(run.status, 1);
    // The phrase is asked for before HOME is needed, so one call is expected although no store can
    // be located.
    EXPECT_EQ(test::phrase_dialog_calls(calls_), 1);
}

}  // namespace
}  // namespace zvm::install
