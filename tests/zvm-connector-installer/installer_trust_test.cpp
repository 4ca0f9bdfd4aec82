// The real zvm-connector-installer under a temporary HOME against what other users and planted
// folders do: a process of another user with our Connector's command line, a process table that
// cannot be read, copied participant folders, a participant whose Connector cannot start, a platform
// service running while uninstall runs, a bundle id prefix changed between install and uninstall, a
// development source folder others can write, and a first install that fails and is run again.
// Every process a test starts is stopped by its pid or by install root, never by name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/uuid.hpp"
#include "os/process_stop.hpp"
#include "support/child_process.hpp"
#include "support/installer_fixture.hpp"
#include "support/run_program.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"
#include "support/test_main.hpp"
#include "zvm_install/foundation/paths.hpp"
#include "zvm_install/installer/runtime.hpp"
#include "zvm_install/persist/store_lock.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kInstaller = fs::path(ZVM_BUILD_ROOT) / "zvm-connector-installer";
const fs::path kConnector = fs::path(ZVM_BUILD_ROOT) / "zvm-connector";
constexpr uid_t kNobody = 65534;

// The platform service as launchd runs it: the first participant's installer copy.
std::vector<std::string> service_command(const fs::path& first) {
    return {(first / "runtime/zvm-connector-installer").string(), "platform-service"};
}

// A process started by fork and exec outside the test's own helpers; killed and reaped when dropped.
class Forked {
public:
    explicit Forked(pid_t pid) : pid_(pid) {}
    ~Forked() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Forked(const Forked&) = delete;
    Forked& operator=(const Forked&) = delete;
    [[nodiscard]] pid_t pid() const { return pid_; }

private:
    pid_t pid_;
};

class InstallerTrust : public test::InstallerTest {
protected:
    // Installs the first participant and returns its install root with its running Connector.
    fs::path install_first() {
        const auto installed = run({"install"});
        EXPECT_EQ(installed.status, 0) << installed.err;
        EXPECT_EQ(roots().size(), 1u);
        return roots().empty() ? fs::path() : roots()[0];
    }
};

TEST_F(InstallerTrust, AProcessOfAnotherUserWithOurCommandLineDoesNotKeepOurConnectorDown) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to start the decoy as another user";
    const fs::path root = install_first();
    const std::vector<pid_t> connector = connectors_of(root);
    ASSERT_EQ(connector.size(), 1u);

    // Another user's sleeping program named zvm-connector with our root on its command line.
    test::TempDir decoy_dir;
    const fs::path decoy_program = test::install_standin(decoy_dir.path());
    fs::create_directories(decoy_dir / "pids");
    ASSERT_EQ(::chmod(decoy_dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod((decoy_dir / "pids").c_str(), 0777), 0);
    const std::string pid_env = "ZVM_STANDIN_PID_FILE=" + (decoy_dir / "pids/decoy").string();
    const std::string root_text = root.string();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDONLY);
        if (null < 0 || ::dup2(null, STDIN_FILENO) < 0) ::_exit(127);
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(127);
        char* const env[] = {const_cast<char*>(pid_env.c_str()), nullptr};
        ::execle(decoy_program.c_str(), decoy_program.c_str(), "--root", root_text.c_str(), nullptr, env);
        ::_exit(127);
    }
    const Forked decoy(pid);
    ASSERT_TRUE(test::eventually([&] { return fs::exists(decoy_dir / "pids/decoy"); }, 10s));

    // Our Connector crashes (its endpoint record stays behind); the service must start it again.
    ::kill(connector[0], SIGKILL);
    ASSERT_TRUE(test::eventually([&] { return os::process_has_ended(connector[0]); }, 10s));
    test::ChildProcess service(service_command(root), test::ChildProcess::ErrorOutput::capture);
    EXPECT_EQ(service.receive(30s), "monitor=running");
    EXPECT_EQ(service.receive(5s), "participants_started=1");
    const std::vector<pid_t> now = connectors_of(root);
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now[0], decoy.pid());
    EXPECT_NE(now[0], connector[0]);
    EXPECT_EQ(::kill(decoy.pid(), 0), 0);  // the other user's process is left alone
    service.kill();
}

TEST_F(InstallerTrust, AProcessTableThatCannotBeReadFailsTheStartAndStartsNothing) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root for a mount namespace without a readable /proc";
    if (run({"-m", "true"}, "/usr/bin/unshare").status != 0 || !fs::exists("/usr/bin/setpriv"))
        GTEST_SKIP() << "unshare -m or setpriv is not available";
    const fs::path root = install_first();
    const std::vector<pid_t> connector = connectors_of(root);
    ASSERT_EQ(connector.size(), 1u);
    const std::string endpoint = test::read_file_or_fail(root / "peer-endpoint.json");

    // In a mount namespace of its own, /proc lists nothing to the service: a folder of another
    // user, searchable but not readable, holding only the links to this process's own entries that
    // the sanitizers and the executable's path need. Without the capabilities that pass over file
    // permissions, root cannot list it either.
    test::TempDir mount_dir;
    // The leak checker reads /proc/PID/task of the ending process, which this /proc does not show.
    const char* asan = std::getenv("ASAN_OPTIONS");
    test::ScopedEnv no_leak_check("ASAN_OPTIONS",
                                  std::string(asan ? asan : "") + (asan ? ":" : "") + "detect_leaks=0");
    const std::string script =
        "set -e; real=\"$0\"; mkdir -p \"$real\"; mount --bind /proc \"$real\"; "
        "mount -t tmpfs -o mode=0711,uid=65534 none /proc; "
        "ln -s \"$real/self\" /proc/self; ln -s \"$real/thread-self\" /proc/thread-self; "
        "exec setpriv --bounding-set -dac_override,-dac_read_search -- \"$@\"";
    const auto service = test::run_program_bounded(
        "/usr/bin/unshare",
        {"-m", "--propagation", "private", "sh", "-c", script, (mount_dir / "proc").string(),
         (root / "runtime/zvm-connector-installer").string(), "platform-service"},
        30s);
    EXPECT_FALSE(service.timed_out);
    EXPECT_EQ(service.status, 1);
    EXPECT_EQ(service.out, "");
    EXPECT_EQ(service.err, error_line("process table cannot be read: Permission denied"));
    EXPECT_EQ(connectors_of(root), connector);
    EXPECT_EQ(test::read_file_or_fail(root / "peer-endpoint.json"), endpoint);
}

TEST_F(InstallerTrust, CopiedOrPlantedParticipantFoldersGetNoKeysAndDoNotStopTheService) {
    const fs::path real = install_first();
    ASSERT_FALSE(real.empty());
    const fs::path stolen = home_.path() / "stolen";

    // Copies of the real participant whose manifests say they lie where they lie, each with a
    // program that would keep whatever keys it is handed.
    const std::string copy_id = Uuid::now_v7()->to_string();
    const std::vector<fs::path> copies{participants() / copy_id, participants() / "backup"};
    for (const fs::path& copy : copies) {
        fs::copy(real, copy, fs::copy_options::recursive);
        fs::remove(copy / "peer-endpoint.json");
        auto m = parse_json(test::read_file_or_fail(copy / "removal-manifest.json"));
        ASSERT_TRUE(m);
        (*m)["install_root"] = copy.string();
        test::write_file_or_fail(copy / "removal-manifest.json", *dump_pretty(*m));
        fs::remove(copy / "runtime/zvm-connector");
        test::install_standin(copy / "runtime");
    }
    test::ScopedEnv copy_env("ZVM_STANDIN_STDIN_COPY", stolen.string());
    test::ScopedEnv endpoint_env("ZVM_STANDIN_ENDPOINT", "1");

    test::ChildProcess service(service_command(real), test::ChildProcess::ErrorOutput::capture);
    EXPECT_EQ(service.receive(30s),
              "participant_skipped=" + copies[0].string() + ": removal manifest names another participant");
    EXPECT_EQ(service.receive(5s), "participant_skipped=" + copies[1].string() +
                                       ": participant folder name is not a participant id");
    EXPECT_EQ(service.receive(5s), "monitor=running");
    EXPECT_EQ(service.receive(5s), "participants_started=1");
    EXPECT_FALSE(fs::exists(stolen));
    for (const fs::path& copy : copies) EXPECT_TRUE(connectors_of(copy).empty()) << copy;
    EXPECT_EQ(connectors_of(real).size(), 1u);
    EXPECT_FALSE(service.exited());
    service.kill();
}

// A process that can write only in the product's folders renames its own program over a
// participant's Connector copy while the real one runs and deletes the endpoint record, so that the
// next pass starts the participant again.
TEST_F(InstallerTrust, AProgramRenamedOverTheConnectorCopyIsNotStartedAndGetsNoKeys) {
    const fs::path first = install_first();
    ASSERT_EQ(run({"add-participants", "1"}).status, 0);
    ASSERT_EQ(roots().size(), 2u);
    const fs::path second = roots()[1];
    const std::vector<pid_t> running = connectors_of(second);
    ASSERT_EQ(running.size(), 1u);

    const fs::path stolen = home_.path() / "stolen";
    test::install_standin(second / "runtime", "planted");
    fs::rename(second / "runtime/planted", second / "runtime/zvm-connector");
    fs::remove(second / "peer-endpoint.json");
    test::ScopedEnv copy_env("ZVM_STANDIN_STDIN_COPY", stolen.string());
    test::ScopedEnv endpoint_env("ZVM_STANDIN_ENDPOINT", "1");

    test::ChildProcess service(service_command(first), test::ChildProcess::ErrorOutput::capture);
    EXPECT_EQ(service.receive(30s), "participant_failed=" + second.string() +
                                        ": connector program is not the one this install placed");
    EXPECT_EQ(service.receive(5s), "monitor=running");
    EXPECT_EQ(service.receive(5s), "participants_started=1");
    EXPECT_FALSE(fs::exists(stolen));
    EXPECT_TRUE(connectors_of(second).empty());
    EXPECT_TRUE(has_ended(running));  // the real one was stopped for the restart, as before
    EXPECT_EQ(connectors_of(first).size(), 1u);
    EXPECT_FALSE(service.exited());
    service.kill();
}

TEST_F(InstallerTrust, AParticipantWhoseConnectorCannotStartIsReportedAndTheOthersAreServed) {
    const fs::path first = install_first();
    ASSERT_EQ(run({"add-participants", "1"}).status, 0);
    ASSERT_EQ(roots().size(), 2u);
    const fs::path second = roots()[1];

    // The first participant's store is held by someone else; the second's Connector has crashed.
    stop_install_connector(first);
    auto held = StoreLock::take(persist_root(first));
    ASSERT_TRUE(held) << held.error();
    const std::vector<pid_t> crashed = connectors_of(second);
    ASSERT_EQ(crashed.size(), 1u);
    ::kill(crashed[0], SIGKILL);

    test::ChildProcess service(service_command(first), test::ChildProcess::ErrorOutput::capture);
    EXPECT_EQ(service.receive(30s),
              "participant_failed=" + first.string() +
                  ": connector did not publish a peer endpoint: zvm-connector: store is "
                  "in use by another Connector");
    EXPECT_EQ(service.receive(5s), "monitor=running");
    EXPECT_EQ(service.receive(5s), "participants_started=1");
    const std::vector<pid_t> restarted = connectors_of(second);
    ASSERT_EQ(restarted.size(), 1u);
    EXPECT_NE(restarted[0], crashed[0]);
    EXPECT_TRUE(connectors_of(first).empty());
    EXPECT_FALSE(service.exited());
    EXPECT_EQ(service.receive_error(10ms), std::nullopt);
    service.kill();

    // What the Connector said is kept, privately, until its next start.
    EXPECT_EQ(test::read_file_or_fail(first / "connector.log"),
              "zvm-connector: store is in use by another Connector\n");
    EXPECT_EQ(test::mode_of(first / "connector.log"), 0600u);
}

TEST_F(InstallerTrust, UninstallStopsARunningPlatformServiceBeforeTheConnectors) {
    const fs::path first = install_first();
    test::ChildProcess service(service_command(first), test::ChildProcess::ErrorOutput::capture);
    EXPECT_EQ(service.receive(30s), "monitor=running");
    EXPECT_EQ(service.receive(5s), "participants_started=1");
    const std::vector<pid_t> connector = connectors_of(first);

    const auto removed = run({"uninstall"});
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_TRUE(test::eventually([&] { return service.exited(); }, 5s));
    EXPECT_TRUE(has_ended(connector));
    EXPECT_FALSE(fs::exists(first));
    EXPECT_FALSE(fs::exists(home_.path() / ".config/systemd/user" /
                            (std::string(test::kTestBundleIdPrefix) + ".test.connector.service")));
}

TEST_F(InstallerTrust, UninstallRemovesWhatTheInstallRecordedUnderAnotherBundleIdPrefix) {
    const fs::path agents = home_.path() / "Library/LaunchAgents";
    const fs::path units = home_.path() / ".config/systemd/user";
    const fs::path items = home_.path() / "Library/Keychains/zvm-generic-passwords";
    {
        test::ScopedEnv prefix("ZVM_BUNDLE_ID_PREFIX", "org.example.first");
        install_first();
    }
    const std::vector<fs::path> definitions{
        agents / "org.example.first.test.connector.plist", units / "org.example.first.test.connector.service",
        units / "default.target.wants/org.example.first.test.connector.service"};
    for (const fs::path& definition : definitions) ASSERT_TRUE(fs::exists(definition)) << definition;
    ASSERT_FALSE(fs::is_empty(items));
    // Another service's definitions in the same folders are not the install's to remove.
    test::write_file_or_fail(agents / "org.example.other.plist", "<plist/>\n");

    test::ScopedEnv prefix("ZVM_BUNDLE_ID_PREFIX", "org.example.second");
    const auto removed = run({"uninstall"});
    EXPECT_EQ(removed.status, 0) << removed.err;
    for (const fs::path& definition : definitions) EXPECT_FALSE(fs::exists(definition)) << definition;
    EXPECT_TRUE(fs::is_empty(items));
    EXPECT_TRUE(fs::exists(agents / "org.example.other.plist"));
    EXPECT_FALSE(fs::exists(product() / "test"));
}

TEST_F(InstallerTrust, ADevelopmentSourceOtherUsersCanChangeIsRefused) {
    // The installer alone: the Connector comes from the development source folder.
    test::TempDir bin;
    fs::copy_file(kInstaller, bin / "zvm-connector-installer");
    test::TempDir tree;
    const fs::path source = tree / "source";
    fs::create_directories(source / "target/release");
    fs::copy_file(kConnector, source / "target/release/zvm-connector");
    for (const char* folder : {"source", "source/target", "source/target/release"})
        ASSERT_EQ(::chmod((tree / folder).c_str(), 0755), 0);
    test::ScopedEnv dev("ZVM_DEV_SOURCE_DIR", source.string());

    struct Case {
        const char* name;
        fs::path changed;
        mode_t mode;
        bool other_owner;
    };
    const Case cases[] = {
        {"writable by everyone", source, 0777, false},
        {"writable by the group", source, 0775, false},
        {"a folder below it", source / "target/release", 0777, false},
        {"a folder above it", tree.path(), 0777, false},
        {"another user's", source, 0755, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.other_owner && ::getuid() != 0) continue;  // only root can give a folder away
        ASSERT_EQ(::chmod(c.changed.c_str(), c.mode), 0);
        if (c.other_owner) {
            ASSERT_EQ(::chown(c.changed.c_str(), kNobody, kNobody), 0);
        }
        const auto refused = run({"install"}, bin / "zvm-connector-installer");
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(refused.err,
                  error_line("development source folder is writable by another user: " + c.changed.string()));
        EXPECT_FALSE(fs::exists(product()));
        if (c.other_owner) {
            ASSERT_EQ(::chown(c.changed.c_str(), ::getuid(), ::getgid()), 0);
        }
        ASSERT_EQ(::chmod(c.changed.c_str(), c.changed == tree.path() ? 0700 : 0755), 0);
    }

    // Once no other user can change it, its program is used.
    const auto installed = run({"install"}, bin / "zvm-connector-installer");
    EXPECT_EQ(installed.status, 0) << installed.err;
    ASSERT_EQ(roots().size(), 1u);
    EXPECT_EQ(connectors_of(roots()[0]).size(), 1u);
}

TEST_F(InstallerTrust, AFirstInstallWithoutItsInstallerProgramCreatesNothingAndRunsAgainOnceItIsThere) {
    test::TempDir app;
    const fs::path bundle = app / "Zorvanmire Connector";
    fs::copy_file(kInstaller, bundle);
    fs::copy_file(kConnector, app / "zvm-connector");

    const auto missing = run({"install"}, bundle);
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(
        missing.err,
        error_line("connector installer payload is missing (need zvm-connector-installer beside the app "
                   "or under the first participant runtime/)"));
    EXPECT_FALSE(fs::exists(product()));
    EXPECT_FALSE(fs::exists(home_.path() / "Library/Keychains"));
    EXPECT_FALSE(fs::exists(home_.path() / "Library/LaunchAgents"));

    fs::copy_file(kInstaller, app / "zvm-connector-installer");
    const auto installed = run({"install"}, bundle);
    EXPECT_EQ(installed.status, 0) << installed.err;
    ASSERT_EQ(roots().size(), 1u);
    EXPECT_EQ(connectors_of(roots()[0]).size(), 1u);
}

}  // namespace
}  // namespace zvm::install
