// The installer's command line, run as the real program: what it prints on standard output and
// standard error, byte for byte, and its exit status.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/environment.hpp"
#include "support/installer_usage.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "zvm-connector-installer/handlers.hpp"
#include "zvm_install/installer/cli.hpp"

namespace zvm::install::cli {
namespace {

namespace fs = std::filesystem;

const fs::path kInstaller = fs::path(ZVM_BUILD_ROOT) / "zvm-connector-installer";
const std::string kUsageText(test::kInstallerUsage);

std::string error_line(std::string_view message) {
    return std::string(kErrorPrefix) + std::string(message) + "\n";
}

struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
};

void expect_run(const fs::path& program, const Case& c) {
    const auto result = test::run_program(program, c.args);
    const std::string label = program.filename().string() + " " + testing::PrintToString(c.args);
    EXPECT_EQ(result.signal, 0) << label;
    EXPECT_EQ(result.out, c.out) << label;
    EXPECT_EQ(result.err, c.err) << label;
    EXPECT_EQ(result.status, c.status) << label;
}

class InstallerCli : public testing::Test {
protected:
    test::ScopedHome home_;  // the children inherit it: nothing can reach the real home folder
};

TEST_F(InstallerCli, HelpPrintsTheUsageAndSucceeds) {
    for (const char* word : {"help", "--help", "-h"}) expect_run(kInstaller, {{word}, kUsageText, "", 0});
    const auto result = test::run_program(kInstaller, {"help"});
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 18);
}

TEST_F(InstallerCli, InvalidRequestsPrintTheUsageThenFail) {
    const std::vector<std::vector<std::string>> invalid = {
        {},
        {"INSTALL"},
        {"Install"},
        {"HELP"},
        {"Help"},
        {"help", "x"},
        {"install", "x"},
        {"uninstall", "x"},
        {"add-participants"},
        {"macos-notarize"},
        {"remake", "x"},
        {"remake", "from-zvm-info", "1.0", "extra"},
        {"zvm-info-publish", "1.0", "extra"},
        {"a", "b", "c", "d", "e"},
        {"--install"},
        {"install\xff"},
        {"\xff\xfe"},
        {"add-participants", "3\xff"},
        {"macos-notarize", "\xc0\xaf"},
    };
    for (const auto& args : invalid)
        expect_run(kInstaller, {args, kUsageText, error_line(kInvalidRequest), 1});
}

TEST_F(InstallerCli, EachRequestReachesItsHandler) {
    // One participant folder, without a store: install refuses at once, the service finds nothing
    // ready, and nothing is started.
    const fs::path participants = home_.path() / "Library/Application Support/Zorvanmire/test/participants";
    fs::create_directories(participants / "019a0000-0000-7000-8000-000000000001");
    const std::string present = error_line("first participant already present under " +
                                           participants.string() + "; use add-participants N");
    const std::vector<Case> cases = {
        {{"install"}, "", present, 1},
        {{"platform-install"}, "", present, 1},
        {{"platform-service"}, "", error_line("no ready connector persist under test/participants"), 1},
    };
    for (const auto& c : cases) expect_run(kInstaller, c);
    const std::string removed =
        "network=removed\nnetwork_name=test\nroot=" + participants.parent_path().string() + "\n";
    expect_run(kInstaller, {{"uninstall"}, removed, "", 0});
    expect_run(kInstaller, {{"platform-uninstall"}, removed, "", 0});
    EXPECT_FALSE(fs::exists(participants));

    // The maintainer tools show that they were reached by their first check, on a source tree and
    // an archive that are not there.
    test::ScopedEnvironment environment;
    environment.set("ZVM_DEV_SOURCE_DIR", home_.path().string());
    const std::string no_zip = error_line("missing staged zip at " + home_.path().string() +
                                          "/dist/platform/zvm-basic-connector-macos-arm64/"
                                          "zvm-basic-connector-macos-arm64.zip; run packaging/macos/build-platform-zip.sh");
    expect_run(kInstaller, {{"zvm-info-publish"}, "", no_zip, 1});
    expect_run(kInstaller, {{"zvm-info-publish", "2.1.0"}, "", no_zip, 1});  // VERSION has no effect
    const std::string zip = (home_.path() / "release 1.zip").string();
    expect_run(kInstaller, {{"macos-notarize", zip}, "", error_line("notarize zip is missing: " + zip), 1});
    // Remake from the site checks its host first; the local remake needs HOME for its staging folder.
    environment.set("ZVM_RELEASE_SITE_HOST", "zvm-info.example/releases");
    const std::string bad_host = error_line("ZVM_RELEASE_SITE_HOST is not a host with an optional port");
    expect_run(kInstaller, {{"remake", "from-zvm-info"}, "", bad_host, 1});
    expect_run(kInstaller, {{"remake", "from-zvm-info", "2.1.0"}, "", bad_host, 1});
    environment.unset("HOME");
    expect_run(kInstaller, {{"remake"}, "", error_line("HOME is not set"), 1});
}

TEST_F(InstallerCli, CountIsParsedBeforeTheHandlerSeesIt) {
    const std::string no_first = error_line("no first participant yet; run install before add-participants");
    const std::string at_least_one = error_line("add-participants count must be at least 1");
    const std::vector<Case> cases = {
        {{"add-participants", "+3"}, "", no_first, 1},
        {{"add-participants", "007"}, "", no_first, 1},
        {{"add-participants", "4294967295"}, "", no_first, 1},
        {{"add-participants", "0"}, "", at_least_one, 1},
        {{"add-participants", "+0"}, "", at_least_one, 1},
    };
    for (const auto& c : cases) expect_run(kInstaller, c);
    // A bad COUNT is reported without the usage text.
    for (const char* count : {"-1", "4294967296", "3x", "", "+", "-", " 3", "3.0", "++1"}) {
        expect_run(kInstaller, {{"add-participants", count}, "", error_line(kCountNotPositiveInteger), 1});
    }
}

TEST_F(InstallerCli, BundleExecutableNameRunsInstallWithoutArguments) {
    test::TempDir dir;
    const fs::path bundle = dir / std::string(kBundleExecutableName);
    fs::copy_file(kInstaller, bundle);
    // install runs, and stops at the participant that is there already.
    const fs::path participants = home_.path() / "Library/Application Support/Zorvanmire/test/participants";
    fs::create_directories(participants / "019a0000-0000-7000-8000-000000000001");
    expect_run(bundle, {{},
                        "",
                        error_line("first participant already present under " + participants.string() +
                                   "; use add-participants N"),
                        1});
    // With arguments, the arguments decide as for any name.
    expect_run(bundle, {{"help"}, kUsageText, "", 0});
    expect_run(
        bundle,
        {{"platform-service"}, "", error_line("no ready connector persist under test/participants"), 1});
    expect_run(bundle, {{"bogus"}, kUsageText, error_line(kInvalidRequest), 1});

    // The name is the running file's own, not what argv[0] claims.
    const auto claimed = test::run_program(kInstaller, {}, std::string(kBundleExecutableName));
    EXPECT_EQ(claimed.err, error_line(kInvalidRequest));
    EXPECT_EQ(claimed.status, 1);

    // A link named like the bundle program runs the file it points to, whose name decides.
    const fs::path link = dir / "link" / std::string(kBundleExecutableName);
    fs::create_directory(dir / "link");
    fs::create_symlink(kInstaller, link);
    expect_run(link, {{}, kUsageText, error_line(kInvalidRequest), 1});

    // Near misses are not the bundle name.
    for (const char* name : {"zorvanmire connector", "Zorvanmire Connector.app", "Zorvanmire-Connector"}) {
        const fs::path other = dir / name;
        fs::copy_file(kInstaller, other);
        expect_run(other, {{}, kUsageText, error_line(kInvalidRequest), 1});
    }
}

}  // namespace
}  // namespace zvm::install::cli
