/*
 * Checks the service definitions that keep the Connector running: a launchd property list and a
 * systemd user unit. Simple tests cover escaping, the document's text and its place on disk. The
 * fixture then builds an install root with a manifest under a temporary home, and
 * write_service_plist is run against it. That call needs the installer copy in the runtime folder,
 * writes both definitions and records them for removal. Expected documents are written out in
 * full, so any change in spacing or key order fails.
 */
#include "zvm_install/installer/launchd.hpp"

#include <gtest/gtest.h>

#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "zvm_install/custody/vault.hpp"
#include "zvm_install/foundation/paths.hpp"
#include "zvm_install/installer/manifest.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;

// Opens the dict that kTail closes; label and program arguments go between the two.
const std::string kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n";
// Starts by closing the arguments array that the test's own text opens. KeepAlive makes launchd
// start the program again whenever it exits, and the interval of 60 seconds spaces those starts
// out, like RestartSec=60 in the systemd unit.
const std::string kTail =
    "  </array>\n"
    "  <key>RunAtLoad</key>\n"
    "  <true/>\n"
    "  <key>KeepAlive</key>\n"
    "  <true/>\n"
    "  <key>ThrottleInterval</key>\n"
    "  <integer>60</integer>\n"
    "  <key>LimitLoadToSessionType</key>\n"
    "  <string>Aqua</string>\n"
    "  <key>ProcessType</key>\n"
    "  <string>Background</string>\n"
    "</dict>\n"
    "</plist>\n";

// The ampersand has to be replaced first. If "<" became "&lt;" earlier, the ampersand step would
// turn it into "&amp;lt;". Text that already looks escaped is escaped again, so it reads back as
// it was given.
TEST(XmlEscape, AmpersandFirstThenTheOthersApostropheUnchanged) {
    EXPECT_EQ(xml_escape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e'f");
    EXPECT_EQ(xml_escape("&lt;"), "&amp;lt;");
    EXPECT_EQ(xml_escape(""), "");
}

TEST(AgentPlist, TheFixedDocumentWithEveryArgumentEscaped) {
    const std::vector<std::string> args{"platform-service", "a&b"};
    // The program path becomes the first entry of ProgramArguments and the arguments follow in
    // order. Label, path and arguments are all passed raw and escaped inside.
    EXPECT_EQ(agent_plist_with_args("com.x<y>.test.connector", "/Users/o'brien/\"a\"/zvm-connector-installer",
                                    args),
              kHeader +
                  "  <key>Label</key>\n"
                  "  <string>com.x&lt;y&gt;.test.connector</string>\n"
                  "  <key>ProgramArguments</key>\n"
                  "  <array>\n"
                  "    <string>/Users/o'brien/&quot;a&quot;/zvm-connector-installer</string>\n"
                  "    <string>platform-service</string>\n"
                  "    <string>a&amp;b</string>\n" +
                  kTail);
}

TEST(AgentPlist, WrittenUnderLaunchAgentsWithMode0644) {
    test::ScopedHome home;
    const auto path = write_agent_body("com.zorvanmire.testsuite.test.connector", "body\n");
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, home.path() / "Library/LaunchAgents/com.zorvanmire.testsuite.test.connector.plist");
    // connector_plist_path takes no label, so this also pins the label it uses.
    EXPECT_EQ(*connector_plist_path(), *path);
    EXPECT_EQ(test::read_file_or_fail(*path), "body\n");
    EXPECT_EQ(test::mode_of(*path), 0644u);
}

TEST(Bootout, WithoutLaunchctlNothingHappensAndNothingFails) {
    test::ScopedHome home;
    // There is nothing to assert: the test passes when the call returns normally for a plist that
    // does not exist.
    bootout(home.path() / "Library/LaunchAgents/absent.plist");
}

// home_ is constructed before the constructor body runs, so participants_root already resolves
// inside the temporary home. Setting root_ in an initialiser instead would depend on the order in
// which the members are declared.
class ServicePlistTest : public testing::Test {
protected:
    ServicePlistTest() {
        root_ = *participants_root() / "019a0000-0000-7000-8000-000000000001";
        fs::create_directories(root_ / "runtime");
        const InstallIdentity identity{"connector", "019a0000-0000-7000-8000-000000000001"};
        // EXPECT is used because ASSERT contains a return that a constructor does not allow.
        EXPECT_TRUE(manifest::write(root_, *manifest::create(root_, identity, {})));
    }

    test::ScopedHome home_;
    fs::path root_;
};

TEST_F(ServicePlistTest, WithoutTheInstallerCopyNothingIsWritten) {
    const auto written = write_service_plist(root_);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "connector installer payload is missing");
    EXPECT_FALSE(fs::exists(*connector_plist_path()));
    // The failure must leave no systemd folder behind either, so the installer copy has to be
    // checked before anything is written.
    EXPECT_FALSE(fs::exists(home_.path() / ".config"));
}

TEST_F(ServicePlistTest, RunsTheInstallerCopyAndIsListedInTheRemovalManifest) {
    const fs::path installer = root_ / "runtime/zvm-connector-installer";
    // Any file will do here: its presence is enough and the content is not run.
    test::write_file_or_fail(installer, "program");
    ASSERT_TRUE(write_service_plist(root_));
    const fs::path plist = *connector_plist_path();
    EXPECT_EQ(test::read_file_or_fail(plist), kHeader +
                                                  "  <key>Label</key>\n"
                                                  "  <string>com.zorvanmire.testsuite.test.connector</string>\n"
                                                  "  <key>ProgramArguments</key>\n"
                                                  "  <array>\n"
                                                  "    <string>" +
                                                  installer.string() +
                                                  "</string>\n"
                                                  "    <string>platform-service</string>\n" +
                                                  kTail);
    const fs::path unit = home_.path() / ".config/systemd/user/com.zorvanmire.testsuite.test.connector.service";
    // A link in default.target.wants is what enabling a unit with WantedBy=default.target amounts
    // to, so the service starts with the user's session manager.
    const fs::path link =
        home_.path() / ".config/systemd/user/default.target.wants/com.zorvanmire.testsuite.test.connector.service";
    // The quotes in ExecStart are needed because the install root lies under "Application
    // Support"; without them systemd would split the path at the space.
    EXPECT_EQ(test::read_file_or_fail(unit),
              "[Unit]\n"
              "Description=Zorvanmire Connector platform service\n"
              "\n"
              "[Service]\n"
              "ExecStart=\"" +
                  installer.string() +
                  "\" platform-service\n"
                  "Restart=always\n"
                  "RestartSec=60\n"
                  "\n"
                  "[Install]\n"
                  "WantedBy=default.target\n");
    EXPECT_EQ(fs::read_symlink(link), unit);

    const auto m = manifest::read(root_);
    ASSERT_TRUE(m) << m.error();
    // The unit, its link, the plist and the installer copy must all be listed, as full path
    // strings.
    for (const fs::path& listed : {plist, unit, link, installer}) {
        EXPECT_NE(std::find(m->items.begin(), m->items.end(), listed.string()), m->items.end()) << listed;
    }

    remove_service_unit();
    EXPECT_FALSE(fs::exists(unit));
    // symlink_status looks at the link itself. A plain exists would follow it and report false
    // once the unit is gone, even if a dangling link remained.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
}

TEST_F(ServicePlistTest, TheSystemdUnitPassesSystemdsOwnCheck) {
    if (!fs::exists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
    // An installer copy that systemd can find and execute.
    const fs::path installer = root_ / "runtime/zvm-connector-installer";
    // A real program is needed, because the check complains about an ExecStart that is missing or
    // not executable.
    fs::copy_file("/bin/true", installer);
    ASSERT_TRUE(write_service_plist(root_));
    const fs::path unit = home_.path() / ".config/systemd/user/com.zorvanmire.testsuite.test.connector.service";
    const auto out = test::run_program("/usr/bin/systemd-analyze", {"verify", "--man=no", unit.string()});
    EXPECT_EQ(out.status, 0) << out.out << out.err;
    // Warnings can appear with exit status 0, so the error text must not mention this unit.
    // Complaints about other units on the machine are let through.
    EXPECT_EQ(out.err.find(unit.filename().string()), std::string::npos) << out.err;
}

}  // namespace
}  // namespace zvm::install
