// macos-notarize ZIP, run as the real program with a stand-in xcrun on PATH that records its
// arguments and prints a line of its own (through the installer's inherited standard output), and
// credentials from the environment or from a long-term store made by the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/environment.hpp"
#include "support/fake_program.hpp"
#include "support/long_term_store.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;

const fs::path kInstaller = fs::path(ZVM_BUILD_ROOT) / "zvm-connector-installer";

class Notarize : public testing::Test {
protected:
    Notarize() {
        fs::create_directories(bin_);
        test::write_file_or_fail(zip_, "PK zip");
        environment_.set("APPLE_NOTARIZATION_APPLE_ID", "dev@example.com")
            .set("APPLE_NOTARIZATION_APP_SPECIFIC_PASSWORD", "abcd-efgh-ijkl-mnop")
            .set("APPLE_NOTARIZATION_TEAM_ID", "  TEAM123456 \n");
        fake_xcrun(0);
    }

    // An xcrun that writes its arguments one per line, says something, and exits with `status`.
    void fake_xcrun(int status) {
        test::write_script(bin_, "xcrun",
                           "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + args_.string() +
                               "'\necho 'xcrun stand-in ran'\nexit " + std::to_string(status));
    }

    std::string xcrun_args() const {
        return fs::exists(args_) ? test::read_file_or_fail(args_) : "(not run)";
    }

    test::ProgramOutput notarize(const std::string& zip) {
        return test::run_program(kInstaller, {"macos-notarize", zip});
    }

    test::ScopedHome home_;
    test::TempDir dir_;
    const fs::path bin_ = dir_ / "bin";
    const fs::path args_ = dir_ / "xcrun-args.txt";
    const fs::path calls_ = dir_ / "dialog-calls.txt";
    const fs::path zip_ = dir_ / "release.zip";
    test::ScopedEnvironment environment_;
    test::ScopedPath path_{bin_};
};

TEST_F(Notarize, SubmitsWithTheCredentialsAndWaits) {
    const auto run = notarize(zip_.string());
    EXPECT_EQ(run.out, "xcrun stand-in ran\nnotarytool=accepted\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(xcrun_args(), "notarytool\nsubmit\n" + zip_.string() +
                                "\n--apple-id\ndev@example.com\n--password\nabcd-efgh-ijkl-mnop\n--team-id\n"
                                "TEAM123456\n--wait\n");
    EXPECT_EQ(test::phrase_dialog_calls(calls_), 0);
}

TEST_F(Notarize, ARejectionOrAMissingToolFails) {
    fake_xcrun(1);
    auto run = notarize(zip_.string());
    EXPECT_EQ(run.out, "xcrun stand-in ran\n");
    EXPECT_EQ(run.err, "zvm-connector-installer: notarytool submit failed\n");
    EXPECT_EQ(run.status, 1);

    test::TempDir empty;
    test::ScopedPath nothing(empty.path(), test::ScopedPath::Mode::only);
    run = notarize(zip_.string());
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "zvm-connector-installer: notarytool failed to start: No such file or directory\n");
    EXPECT_EQ(run.status, 1);
}

TEST_F(Notarize, AZipThatIsNotAFileFailsBeforeAnySecretIsLookedUp) {
    environment_.unset("APPLE_NOTARIZATION_APPLE_ID")
        .unset("APPLE_NOTARIZATION_APP_SPECIFIC_PASSWORD")
        .unset("APPLE_NOTARIZATION_TEAM_ID");
    test::fake_phrase_dialog(bin_, calls_);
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
    EXPECT_EQ(test::phrase_dialog_calls(calls_), 2);
    EXPECT_EQ(xcrun_args(), "notarytool\nsubmit\n" + zip_.string() +
                                "\n--apple-id\ndev@example.com\n--password\nstore-password\n--team-id\n"
                                "STORETEAM\n--wait\n");
}

TEST_F(Notarize, ASecretMissingFromTheStoreIsNamed) {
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
    EXPECT_EQ(test::phrase_dialog_calls(calls_), 3);
    EXPECT_EQ(xcrun_args(), "(not run)");
}

TEST_F(Notarize, WithoutHomeTheStoreCannotBeFound) {
    test::fake_phrase_dialog(bin_, calls_);
    environment_.unset("APPLE_NOTARIZATION_APPLE_ID").unset("HOME");
    const auto run = notarize(zip_.string());
    EXPECT_EQ(run.err, "zvm-connector-installer: HOME is not set\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(test::phrase_dialog_calls(calls_), 1);
}

}  // namespace
}  // namespace zvm::install
