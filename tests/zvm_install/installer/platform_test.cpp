/*
 * Runs the installer's platform operations inside a scoped home folder: removing service
 * definitions, uninstalling, forgetting wrap keys, and the monitor pass that starts Connectors
 * which are not running. Setup code places files, keys or ready participants under that home, the
 * operation runs, and the test then looks at the files, the printed lines or the process list. The
 * vault keeps a cache outside the fixture, so it is reset around each test and again wherever the
 * stored key list itself must answer. Tests that start Connector processes also stop them before
 * they end.
 */
#include "zvm_install/installer/platform.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/line_log.hpp"
#include "os/process_list.hpp"
#include "os/process_stop.hpp"

#include "os/keychain.hpp"
#include "support/ready_participant.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"
#include "zvm_install/custody/vault.hpp"
#include "zvm_install/foundation/paths.hpp"
#include "zvm_install/installer/connector_log.hpp"
#include "zvm_install/installer/launchd.hpp"
#include "zvm_install/installer/manifest.hpp"
#include "zvm_install/installer/runtime.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;

class PlatformTest : public testing::Test {
protected:
    PlatformTest() { vault_testing::reset_cache(); }
    // A destructor's body runs before its members are destroyed, so the cache is cleared while
    // home_ still exists.
    ~PlatformTest() override { vault_testing::reset_cache(); }

    std::string uninstall_output() {
        testing::internal::CaptureStdout();
        const auto done = uninstall();
        // The capture has to end before the check below, because GoogleTest prints failures to
        // standard output and they would vanish into the captured text.
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(done) << done.error();
        return out;
    }

    test::ScopedHome home_;
};

TEST_F(PlatformTest, StopServiceRemovesTheServiceDefinitionsAndNeedsNone) {
    // Nothing has been installed in this home yet, and stopping must still succeed.
    ASSERT_TRUE(stop_service());
    const fs::path plist = *write_agent_body(service_label(), "<plist/>\n");
    // The launchd plist and the systemd unit are both laid down whatever system the test runs on,
    // and one call has to remove both.
    const fs::path unit = home_.path() / ".config/systemd/user" / service_unit_name();
    fs::create_directories(unit.parent_path());
    test::write_file_or_fail(unit, "[Unit]\n");
    ASSERT_TRUE(stop_service());
    EXPECT_FALSE(fs::exists(plist));
    EXPECT_FALSE(fs::exists(unit));
}

TEST_F(PlatformTest, UninstallOnAnEmptyMachinePrintsTheClosingLines) {
    const std::string expected = "network=removed\nnetwork_name=test\nroot=" +
                                 (home_.path() / "Library/Application Support/Zorvanmire/test").string() +
                                 "\n";
    EXPECT_EQ(uninstall_output(), expected);
    // The second run starts from what the first one left and must print the same, so uninstall can
    // be repeated.
    EXPECT_EQ(uninstall_output(), expected);
}

TEST_F(PlatformTest, AWrapKeyIsForgottenByTheManifestOrElseByTheFolderName) {
    const std::string damaged = "019a0000-0000-7000-8000-000000000001";
    const std::string valid = "019a0000-0000-7000-8000-000000000002";
    const std::string kept = "019a0000-0000-7000-8000-000000000003";
    for (const std::string& id : {damaged, valid, kept}) ASSERT_TRUE(create_for_install(id));
    // The valid manifest names another install id than its folder: that id is the one forgotten.
    const fs::path valid_root = *participants_root() / "some-folder";
    fs::create_directories(valid_root);
    ASSERT_TRUE(manifest::write(valid_root, *manifest::create(valid_root, {"connector", valid}, {})));
    // This manifest cannot be parsed, which leaves the folder's name as the source of the id;
    // hence the folder is named after its key.
    const fs::path damaged_root = *participants_root() / damaged;
    fs::create_directories(damaged_root);
    test::write_file_or_fail(damaged_root / "removal-manifest.json", "{ damaged");

    forget_wrap_key(valid_root);
    forget_wrap_key(damaged_root);
    forget_wrap_key(*participants_root() / "not\xff-utf8");  // no install id to forget: ignored
    // Without this reset the lookups below could be answered from memory instead of from the
    // stored list.
    vault_testing::reset_cache();
    for (const std::string& gone : {damaged, valid}) {
        const auto key = unseal_for_install(gone);
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error(), "wrapping key for " + gone + " is missing from the sealed vault list");
    }
    // The third key was never named by a folder or a manifest, so it shows that forgetting takes
    // out single keys and leaves the rest of the list usable.
    EXPECT_TRUE(unseal_for_install(kept));
}

// A removal manifest that is a FIFO, a link to /dev/zero or a huge file never stops uninstall (nor
// blocks it, nor exhausts its memory): it finishes with its closing lines.
TEST_F(PlatformTest, UninstallGetsPastManifestsThatAreNoRecords) {
    const std::string ids[] = {"019a0000-0000-7000-8000-000000000011", "019a0000-0000-7000-8000-000000000012",
                               "019a0000-0000-7000-8000-000000000013"};
    for (const std::string& id : ids) {
        ASSERT_TRUE(create_for_install(id));
        fs::create_directories(*participants_root() / id);
    }
    // Opening a FIFO for reading normally blocks until a writer opens it, and here none ever does.
    ASSERT_EQ(::mkfifo((*participants_root() / ids[0] / "removal-manifest.json").c_str(), 0600), 0);
    // /dev/zero has no end, so reading until end of file would never finish.
    fs::create_symlink("/dev/zero", *participants_root() / ids[1] / "removal-manifest.json");
    // 2 << 20 is 2,097,152, so this is well-formed JSON of a little over two million bytes.
    test::write_file_or_fail(*participants_root() / ids[2] / "removal-manifest.json",
                             "{\"schema\": \"" + std::string(2 << 20, 'x') + "\"}");

    const std::string expected = "network=removed\nnetwork_name=test\nroot=" +
                                 (home_.path() / "Library/Application Support/Zorvanmire/test").string() +
                                 "\n";
    EXPECT_EQ(uninstall_output(), expected);
    // The whole participants folder must be gone, with the FIFO and the link in it.
    EXPECT_FALSE(fs::exists(*participants_root()));
}

TEST_F(PlatformTest, APassOverRunningConnectorsAsksTheKeychainNothingAndRestartsTheMissing) {
    // Two ready participants with the real Connector, started through the library.
    std::vector<fs::path> roots;
    for (int i = 0; i < 2; ++i) {
        const auto root = test::make_ready_participant();
        ASSERT_TRUE(root) << root.error();
        roots.push_back(*root);
    }
    // Neither Connector runs yet, so this pass has to start both before it can count two as
    // running.
    const auto first = monitor_pass(roots);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->participants, 2u);
    EXPECT_EQ(first->running, 2u);
    EXPECT_TRUE(first->notes.empty());
    for (const fs::path& root : roots) EXPECT_TRUE(connector_running(root)) << root;

    vault_testing::reset_cache();
    // This keychain counts the calls made to it. As the vault cache was emptied just before, a
    // pass that wanted a key would have to ask and would show up in the count. The swap is limited
    // to the block because the restart afterwards needs the earlier keychain back.
    test::RefusingKeychain refusing;
    {
        const os::ScopedKeychain scoped(refusing);
        const auto again = monitor_pass(roots);
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(again->running, 2u);
        EXPECT_EQ(refusing.calls, 0);
    }

    // One Connector gone: the next pass starts it again (the keychain answers again).
    stop_install_connector(roots[1]);
    EXPECT_FALSE(connector_running(roots[1]));
    const auto restarted = monitor_pass(roots);
    ASSERT_TRUE(restarted) << restarted.error();
    EXPECT_TRUE(connector_running(roots[1]));
    for (const fs::path& root : roots) stop_install_connector(root);
}

// The texts of a log's lines after their time stamps.
std::vector<std::string> log_texts(const fs::path& file) {
    std::vector<std::string> texts;
    std::istringstream in(test::read_file_or_fail(file));
    for (std::string line; std::getline(in, line);) {
        // The time stamp prefix has a fixed size, so what remains of each line is independent of
        // the clock and can be compared for equality.
        EXPECT_TRUE(base::starts_with_timestamp(line)) << line;
        texts.push_back(line.substr(base::kTimestampPrefixSize));
    }
    return texts;
}

// A Connector that crashes (SIGKILL: it writes nothing more) and is started again by the next pass:
// the crashed run's log is kept whole as connector.log.1, and the new run's log begins with its own
// start lines.
TEST_F(PlatformTest, ACrashedConnectorsLogIsKeptWhenAPassStartsItAgain) {
    const auto root = test::make_ready_participant();
    ASSERT_TRUE(root) << root.error();
    const std::vector<fs::path> roots{*root};
    const auto first = monitor_pass(roots);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->started, roots);
    // The process is looked up by name together with this root's arguments, to learn the pid that
    // the log has to show.
    const std::vector<std::string> arguments{"--root", root->string()};
    const auto before = os::find_processes("zvm-connector", arguments);
    ASSERT_TRUE(before && before->size() == 1u);
    const pid_t crashed = before->front();
    // The Connector prints its endpoint line just after it writes the record the pass waits for.
    const auto start_logged = [&] {
        // Six lines make a complete start: the five in start_lines and then the endpoint. Polling
        // for up to five seconds covers the moment between the record and the last line.
        return test::eventually([&] { return log_texts(connector_log_path(*root)).size() >= 6u; },
                                std::chrono::seconds(5));
    };
    EXPECT_TRUE(start_logged());
    const std::vector<std::string> first_run = log_texts(connector_log_path(*root));
    const std::vector<std::string> start_lines{"starting=connector", "pid=" + std::to_string(crashed),
                                               "started=connector", "transport=udp",
                                               "root=" + root->string()};
    ASSERT_EQ(first_run.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(first_run.begin(), first_run.begin() + 5), start_lines);
    // Only the beginning is compared, because the port differs from run to run.
    EXPECT_TRUE(first_run[5].starts_with("endpoint=127.0.0.1:")) << first_run[5];
    // Read before the kill, as the reference for the kept log further down.
    const std::string crashed_log = test::read_file_or_fail(connector_log_path(*root));

    ASSERT_EQ(::kill(crashed, SIGKILL), 0);
    // kill only sends the signal. A pass made before the process is gone could still count it as
    // running and start nothing.
    EXPECT_TRUE(test::eventually([&] { return !connector_running(*root); }, std::chrono::seconds(5)));
    const auto again = monitor_pass(roots);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->started, roots);
    const auto after = os::find_processes("zvm-connector", arguments);
    ASSERT_TRUE(after && after->size() == 1u);
    EXPECT_NE(after->front(), crashed);

    EXPECT_EQ(test::read_file_or_fail(previous_connector_log_path(*root)), crashed_log);
    EXPECT_TRUE(start_logged());
    const std::vector<std::string> second_run = log_texts(connector_log_path(*root));
    // Exactly six lines again: had the new run appended to the old log, there would be twelve.
    ASSERT_EQ(second_run.size(), 6u);
    EXPECT_EQ(second_run[1], "pid=" + std::to_string(after->front()));
    EXPECT_EQ(test::mode_of(connector_log_path(*root)), 0600u);
    EXPECT_EQ(test::mode_of(previous_connector_log_path(*root)), 0600u);
    EXPECT_EQ(summarize_connector_log(*root).started->size(), 20u);

    // A pass over a running Connector starts nothing and leaves the log alone.
    const auto idle = monitor_pass(roots);
    ASSERT_TRUE(idle);
    EXPECT_TRUE(idle->started.empty());
    // Equal texts mean that the idle pass neither rotated the log nor added to it.
    EXPECT_EQ(log_texts(connector_log_path(*root)), second_run);
    stop_install_connector(*root);
}

TEST_F(PlatformTest, MonitorPassSkipsRootsThatAreNotReady) {
    // "a" has only an empty persist folder and "b" does not exist. Both are passed over without an
    // error or a note, and neither is counted as a participant.
    fs::create_directories(*participants_root() / "a/persist");
    const std::vector<fs::path> roots{*participants_root() / "a", *participants_root() / "b"};
    const auto ready = monitor_pass(roots);
    ASSERT_TRUE(ready) << ready.error();
    EXPECT_EQ(ready->participants, 0u);
    EXPECT_TRUE(ready->notes.empty());
}

}  // namespace
}  // namespace zvm::install
