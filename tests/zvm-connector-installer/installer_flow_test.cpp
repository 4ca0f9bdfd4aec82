// The real zvm-connector-installer under a temporary HOME: install, add-participants, the platform
// service, uninstall, and the failures a person can run into. The Connectors are real processes;
// each test stops what it started through `uninstall` (which stops Connectors by install root) and
// by the pids it found for its own install roots, never by program name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/os_error.hpp"
#include "base/sha256.hpp"
#include "os/process_stop.hpp"
#include "support/child_process.hpp"
#include "support/installer_fixture.hpp"
#include "support/run_program.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"
#include "zvm_install/delivery/feature_admission.hpp"
#include "zvm_install/foundation/paths.hpp"
#include "zvm_install/installer/runtime.hpp"

// Handed to posix_spawn in run_in_own_group, so the installer sees the environment as the test has
// set it at that moment.
extern char** environ;

namespace zvm::install {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kInstaller = fs::path(ZVM_BUILD_ROOT) / "zvm-connector-installer";
const fs::path kPeer = fs::path(ZVM_BUILD_ROOT) / "zvm-peer";
// Starts with the value of kTestBundleIdPrefix and must change with it: the tests build the names
// of the plist and systemd unit they look for from this label.
constexpr std::string_view kLabel = "com.zorvanmire.testsuite.test.connector";

// Every file and link below `dir` (not following links), as paths relative to it.
std::set<std::string> files_below(const fs::path& dir) {
    std::set<std::string> files;
    // Errors end the walk instead of throwing: a folder that does not exist gives an empty set,
    // and a failure on the way gives what was found so far.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // is_directory follows links, so a link to a folder needs the second test to be counted.
        // Plain folders are left out, so comparing two of these sets does not notice an empty
        // folder left behind.
        if (!it->is_directory(ec) || it->is_symlink(ec)) files.insert(fs::relative(it->path(), dir).string());
    }
    return files;
}

std::string sha256_of(const fs::path& path) {
    // The fallback can never equal a real digest, so a missing payload shows up as a readable
    // mismatch in the compared text.
    return sha256_file(path).value_or("unreadable");
}

// The status block of one new participant.
std::string created_block(const fs::path& root, bool first) {
    // The digests are taken from the installed files, so this must be called while `root` still
    // exists. A first participant differs in four places: its kind, the installer line, the
    // launch_agent line and a second payload pair.
    const std::string r = root.string();
    std::string block =
        "install=created\n"
        "participant_kind=" +
        std::string(first ? "first" : "additional") +
        "\n"
        "system_role=platform\n"
        "network=test\n"
        "username=connector\n"
        "install_id=" +
        root.filename().string() +
        "\n"
        "root=" +
        r +
        "\n"
        "manifest=" +
        r +
        "/removal-manifest.json\n"
        "vault=created\n"
        "viewer=absent\n"
        "features=none\n"
        "service=running\n"
        "installer=" +
        std::string(first ? "runtime" : "absent") + "\n";
    // The order of the appended pieces is part of the expected text: the launch_agent line stands
    // between the installer line and the payloads.
    if (first) block += "launch_agent=written-not-loaded\n";
    block += "payload_role=connector\npayload_sha256=" + sha256_of(root / "runtime/zvm-connector") + "\n";
    if (first)
        block +=
            "payload_role=installer\npayload_sha256=" + sha256_of(root / "runtime/zvm-connector-installer") +
            "\n";
    return block;
}

// Runs the installer as the leader of a process group of its own, as a shell runs a command in a
// terminal, and returns its output with that group's id.
struct GroupRun {
    test::ProgramOutput output;
    // Equal to the installer's pid. It still names the group after the installer has been reaped,
    // as long as some member is left in it.
    pid_t group = -1;
};

GroupRun run_in_own_group(const fs::path& program, const std::vector<std::string>& args) {
    GroupRun run;
    int out[2];
    int err[2];
    // Close-on-exec leaves the child just the copies on descriptors 1 and 2, so the read loop
    // below depends on those alone to reach end of file.
    if (!zvm::base::make_close_on_exec_pipe(out) || !zvm::base::make_close_on_exec_pipe(err))
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // With this flag and a group of 0 the child leads a new group numbered like its own pid, apart
    // from the group of the test program.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<std::string> all{program.string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer to the strings in `all`, which must not change or go away before the
    // spawn.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(out[1]);
    ::close(err[1]);
    // Checked only after the spawn objects are destroyed and the parent's write ends closed. If
    // those ends stayed open, the loop below would never finish.
    if (rc != 0) throw std::runtime_error("spawn");
    run.group = pid;
    // Both pipes are watched together: reading one to its end first could hang while the child
    // blocks on the other, full one.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.output.out, &run.output.err};
    int open = 2;
    // Ends when nobody holds either write end any more. That includes processes the installer
    // leaves running, so a Connector that kept the installer's output open would hang the test
    // here.
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            // A hang-up also sets revents, so a closed pipe still reaches read, which then returns
            // 0.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                // poll skips negative descriptors, so the finished pipe no longer wakes the loop
                // while the other one is drained.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A death by signal shows as -1, which no normal exit status can be.
    run.output.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

class InstallerFlow : public test::InstallerTest {
protected:
    // The text does not depend on whether anything was installed: a second uninstall prints the
    // same three lines.
    [[nodiscard]] std::string uninstalled() const {
        return "network=removed\nnetwork_name=test\nroot=" + (product() / "test").string() + "\n";
    }
};

// Follows one installation through its whole life in order: install, refused second install, two
// more participants, a pack delivered by a peer, uninstall and a repeated uninstall. Later steps
// use the folders and processes of earlier ones, so they cannot be moved freely.
TEST_F(InstallerFlow, InstallAddParticipantsTalkToAConnectorAndUninstallLeavesNothing) {
    // What was there before, besides the long-term root, which uninstall must keep.
    const fs::path long_term = product() / "foundation-install-info/founder-long-term";
    test::write_file_or_fail(home_.path() / "unrelated.txt", "mine");
    fs::create_directories(long_term);
    test::write_file_or_fail(long_term / "kdf.json", "{}");
    const std::set<std::string> before = files_below(home_.path());

    // The own group is needed for the SIGINT further down; sent to the test program's group, it
    // would end the tests as well.
    const GroupRun installed = run_in_own_group(kInstaller, {"install"});
    ASSERT_EQ(installed.output.status, 0) << installed.output.err;
    EXPECT_EQ(installed.output.err, "");
    ASSERT_EQ(roots().size(), 1u);
    const fs::path first = roots()[0];
    // The block hashes the installed copy, so it shows only that the printed digest fits that
    // copy; the comparison with the built zvm-connector below ties the copy to its source.
    EXPECT_EQ(installed.output.out, created_block(first, true));

    EXPECT_EQ(test::mode_of(first), 0700u);
    EXPECT_EQ(test::mode_of(first / "runtime/zvm-connector"), 0755u);
    EXPECT_EQ(test::mode_of(first / "runtime/zvm-connector-installer"), 0755u);
    EXPECT_EQ(sha256_of(first / "runtime/zvm-connector"),
              sha256_of(fs::path(ZVM_BUILD_ROOT) / "zvm-connector"));
    // Compared byte for byte, spacing included; the same file is read again later, once the peer
    // has delivered a feature.
    EXPECT_EQ(test::read_file_or_fail(first / "features-manifest.json"),
              "{\n  \"schema\": \"zvm.install.features-manifest.v1\",\n  \"features\": []\n}\n");
    EXPECT_EQ(test::mode_of(first / "features-manifest.json"), 0600u);
    const fs::path plist = home_.path() / "Library/LaunchAgents" / (std::string(kLabel) + ".plist");
    EXPECT_EQ(test::mode_of(plist), 0644u);
    // The runtime copy comes first and "platform-service" directly after it, so the agent starts
    // the participant's own installer and not the one that ran the install.
    EXPECT_NE(test::read_file_or_fail(plist).find("<string>" +
                                                  (first / "runtime/zvm-connector-installer").string() +
                                                  "</string>\n    <string>platform-service</string>\n"),
              std::string::npos);

    // The Connector runs on its own: past the installer's exit and a SIGINT to the installer's group.
    const std::vector<pid_t> first_connector = connectors_of(first);
    ASSERT_EQ(first_connector.size(), 1u);
    EXPECT_TRUE(fs::exists(first / "peer-endpoint.json"));
    ::kill(-installed.group, SIGINT);
    // kill returns before the signal has had its effect, so the processes get a moment. The same
    // pid afterwards shows that the Connector survived, not that it was started again.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(connectors_of(first), first_connector);

    const auto again = run({"install"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.err, error_line("first participant already present under " + participants().string() +
                                    "; use add-participants N"));

    const auto added = run({"add-participants", "2"});
    ASSERT_EQ(added.status, 0) << added.err;
    EXPECT_EQ(added.err, "");
    ASSERT_EQ(roots().size(), 3u);
    // participant_index counts the new participants from 1, while participants=3 includes the
    // first. The text fits only if roots() lists the new folders in the order they were created.
    EXPECT_EQ(added.out, "add_participants=2\nparticipant_index=1\n" + created_block(roots()[1], false) +
                             "participant_index=2\n" + created_block(roots()[2], false) +
                             "add_participants=done\nparticipants=3\n");
    for (const fs::path& root : roots()) EXPECT_EQ(connectors_of(root).size(), 1u) << root;
    EXPECT_FALSE(fs::exists(roots()[1] / "runtime/zvm-connector-installer"));

    // The first participant's removal manifest lists its service definitions; the others' do not.
    const auto items_of = [](const fs::path& root) {
        // A failed parse is reported with EXPECT because ASSERT cannot be used in a lambda that
        // returns a value. The empty Json then makes the lookups fail instead of crashing.
        const auto j = parse_json(test::read_file_or_fail(root / "removal-manifest.json"));
        EXPECT_TRUE(j);
        return j ? (*j)["items"] : Json();
    };
    // The list is searched for full paths: the two service definitions outside the participant's
    // folder and a sample of the records inside it.
    const Json first_items = items_of(first);
    const fs::path unit = home_.path() / ".config/systemd/user" / (std::string(kLabel) + ".service");
    for (const fs::path& listed :
         {plist, unit, first / "removal-manifest.json", first / "install-receipt.json",
          first / "features-manifest.json", first / "persist/identity.json"}) {
        EXPECT_NE(std::find(first_items.begin(), first_items.end(), listed.string()), first_items.end())
            << listed;
    }
    const Json second_items = items_of(roots()[1]);
    EXPECT_EQ(std::find(second_items.begin(), second_items.end(), plist.string()), second_items.end());

    // A peer reaches the first Connector through the endpoint install waited for, and lands a pack.
    test::TempDir files;
    const fs::path pack = files / "pack.json";
    // The pack carries kGeonamesFeatureId as its id, and the same constant goes to --feature-id
    // below, so the two cannot drift apart.
    test::write_file_or_fail(
        pack,
        std::string(R"({"schema": "zvm.feature.pack.v1", "id": ")") + std::string(kGeonamesFeatureId) +
            R"(", "class": "feature", "short_name": "geonames", "description": "Places of the world",)"
            R"( "geonames_id": 6295630, "actions": [], "features": ["01a0b0d4-97dc-74a1-8e12-6c5f90b4d2e8"],)"
            R"( "blob": "01a0b0d4-97dc-74a1-8e12-6c5f90b4d2e8"})");
    const auto sent = test::run_program(kPeer, {"--to", first.string(), "feature", "--feature-id",
                                                std::string(kGeonamesFeatureId), "--payload", pack.string()});
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_NE(sent.out.find("responder=" + first.filename().string() + "\n"), std::string::npos) << sent.out;
    EXPECT_NE(sent.out.find("sent=feature\n"), std::string::npos) << sent.out;
    // Polled, because the Connector is a separate process and may write its manifest after
    // zvm-peer has exited. A read that does not parse counts as not yet done.
    EXPECT_TRUE(test::eventually(
        [&] {
            const auto j = parse_json(test::read_file_or_fail(first / "features-manifest.json"));
            return j && (*j)["features"].size() == 1 && (*j)["features"][0]["feature"] == "geonames";
        },
        30s));

    // Gathered before uninstall, because afterwards the install roots by which connectors_of finds
    // processes are gone.
    std::vector<pid_t> all;
    for (const fs::path& root : roots()) {
        const auto pids = connectors_of(root);
        all.insert(all.end(), pids.begin(), pids.end());
    }
    const auto removed = run({"uninstall"});
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(removed.err, "");
    EXPECT_EQ(removed.out, uninstalled());
    EXPECT_TRUE(has_ended(all));
    // The snapshot holds names only, so the content of the long-term file is compared separately
    // on the next line.
    EXPECT_EQ(files_below(home_.path()), before);
    EXPECT_EQ(test::read_file_or_fail(long_term / "kdf.json"), "{}");

    // Uninstall with nothing left to remove must also succeed and leave the files from before
    // alone.
    const auto twice = run({"uninstall"});
    EXPECT_EQ(twice.status, 0) << twice.err;
    EXPECT_EQ(twice.out, uninstalled());
    EXPECT_EQ(files_below(home_.path()), before);
}

// Under any file-creation mask, install gives every folder and file it makes its own mode: the
// product's folders owner-only, the platform's folders (Library, LaunchAgents, the systemd user
// folders) writable by the owner alone, the records 0644. Links planted at the names temporary
// files used to have are never written through, and add-participants succeeds past them.
TEST_F(InstallerFlow, ModesDoNotDependOnTheMaskAndPlantedLinksRedirectNothing) {
    // Mask 0000 removes nothing, so a mode left to the default would come out too wide. Mask 0077
    // removes the group's and others' bits, so a requested 0644 would shrink to 0600 unless the
    // mode is set explicitly.
    for (const mode_t mask : {mode_t{0000}, mode_t{0077}}) {
        SCOPED_TRACE(mask);
        const test::TempDir outside;
        test::write_file_or_fail(outside / "bashrc", "mine");
        fs::create_directories(product() / "test");
        fs::create_directories(home_.path() / "Library/LaunchAgents");
        fs::create_directories(home_.path() / ".config/systemd/user");
        for (const fs::path& planted :
             {product() / "test/participant-wrap-keys.v1.json.tmp",
              home_.path() / "Library/LaunchAgents" / (std::string(kLabel) + ".plist.tmp"),
              home_.path() / ".config/systemd/user" / (std::string(kLabel) + ".service.tmp")}) {
            // create_symlink throws when the name is taken, so the second pass also relies on the
            // first pass's uninstall having cleared the network folder.
            fs::create_symlink(outside / "bashrc", planted);
        }
        // Folders the install makes itself.
        fs::remove_all(home_.path() / "Library/LaunchAgents");
        fs::remove_all(home_.path() / ".config");

        // The mask belongs to the whole process and is inherited by the installer. It is put back
        // before the ASSERT lines, which return on failure and would otherwise leave it set for
        // later tests.
        const mode_t previous = ::umask(mask);
        const auto installed = run({"install"});
        const auto added = run({"add-participants", "1"});
        ::umask(previous);
        ASSERT_EQ(installed.status, 0) << installed.err;
        ASSERT_EQ(added.status, 0) << added.err;
        ASSERT_EQ(roots().size(), 2u);
        // Had a write gone through the planted link, the text of its target would have changed.
        EXPECT_EQ(test::read_file_or_fail(outside / "bashrc"), "mine");

        // The folders install made (the test made the product root and the network folder).
        for (const fs::path& folder :
             {participants(), roots()[0], roots()[1], roots()[0] / "persist", roots()[0] / "runtime",
              roots()[1] / "runtime", home_.path() / "Library/Keychains/zvm-generic-passwords"}) {
            EXPECT_EQ(test::mode_of(folder), 0700u) << folder;
        }
        // Under mask 0077 a plain mkdir would give 0700, so 0755 in both passes shows that the
        // mode was set on purpose.
        for (const fs::path& folder :
             {home_.path() / "Library/LaunchAgents", home_.path() / ".config",
              home_.path() / ".config/systemd", home_.path() / ".config/systemd/user"}) {
            EXPECT_EQ(test::mode_of(folder), 0755u) << folder;
        }
        for (const fs::path& folder :
             {home_.path() / "Library/Application Support", home_.path() / "Library/Keychains"}) {
            // 022 picks the write bits of group and others: 0755 and 0700 both pass, while 0775
            // leaves 020 and fails. The exact mode of these shared folders is left open.
            EXPECT_EQ(test::mode_of(folder) & 022u, 0u) << folder;
        }
        for (const fs::path& record :
             {roots()[0] / "install-receipt.json", roots()[0] / "removal-manifest.json",
              roots()[1] / "install-receipt.json", roots()[1] / "removal-manifest.json",
              home_.path() / "Library/LaunchAgents" / (std::string(kLabel) + ".plist"),
              home_.path() / ".config/systemd/user" / (std::string(kLabel) + ".service")}) {
            EXPECT_EQ(test::mode_of(record), 0644u) << record;
        }
        for (const fs::path& file :
             {product() / "test/participant-wrap-keys.v1.json", roots()[0] / "features-manifest.json",
              roots()[1] / "peer-endpoint.json"}) {
            // Owner-only even under mask 0000, which on its own would let everyone read them.
            EXPECT_EQ(test::mode_of(file), 0600u) << file;
        }
        EXPECT_EQ(test::mode_of(roots()[0] / "runtime/zvm-connector"), 0755u);

        // Removing the participants also prepares the next pass, whose install would be refused if
        // a first participant were still there.
        const auto removed = run({"uninstall"});
        EXPECT_EQ(removed.status, 0) << removed.err;
        EXPECT_EQ(removed.out, uninstalled());
        EXPECT_EQ(test::read_file_or_fail(outside / "bashrc"), "mine");
    }
}

// Both Connectors already run from the install when the service starts. The test then ends one in
// an orderly way and one with SIGKILL, and expects the service to replace both while staying up
// itself.
TEST_F(InstallerFlow, PlatformServiceFromTheRuntimeCopyRestartsConnectorsAndSparesItself) {
    ASSERT_EQ(run({"install"}).status, 0);
    ASSERT_EQ(run({"add-participants", "1"}).status, 0);
    const fs::path first = roots()[0];
    const fs::path second = roots()[1];

    // As launchd runs it: the first participant's installer copy with "platform-service".
    test::ChildProcess service({(first / "runtime/zvm-connector-installer").string(), "platform-service"},
                               test::ChildProcess::ErrorOutput::capture);
    ASSERT_TRUE(service.started());
    EXPECT_EQ(service.receive(30s), "monitor=running");
    EXPECT_EQ(service.receive(5s), "participants_started=2");

    // Stopping the first participant's Connector leaves the service, whose program lies in that
    // participant's folder, alone; a killed Connector is started again on the next pass.
    const std::vector<pid_t> old_first = connectors_of(first);
    const std::vector<pid_t> old_second = connectors_of(second);
    ASSERT_EQ(old_first.size(), 1u);
    ASSERT_EQ(old_second.size(), 1u);
    // Runs in the test process and finds its target by install root. The service's own executable
    // lies under that same root, which is why this participant is the one stopped this way.
    stop_install_connector(first);
    EXPECT_TRUE(has_ended(old_first));
    EXPECT_FALSE(fs::exists(first / "peer-endpoint.json"));
    ::kill(old_second[0], SIGKILL);
    EXPECT_FALSE(service.exited());

    // A new pid is required besides the endpoint file, because a process ended by SIGKILL cannot
    // remove its file: for the second participant the old file alone would prove nothing.
    const auto restarted = [&](const fs::path& root, pid_t old) {
        const auto now = connectors_of(root);
        return now.size() == 1 && now[0] != old && fs::exists(root / "peer-endpoint.json");
    };
    // Both participants must satisfy the check in the same poll, so one Connector that comes back
    // and dies again does not count.
    EXPECT_TRUE(test::eventually(
        [&] { return restarted(first, old_first[0]) && restarted(second, old_second[0]); }, 35s));
    EXPECT_FALSE(service.exited());
    // A short wait is enough here, since the restarts are over and an earlier complaint would
    // already be in the pipe.
    EXPECT_EQ(service.receive_error(10ms), std::nullopt);
    // Must end before the Connectors are stopped for good, or it would start them again.
    service.kill();
}

// The two failures have different messages: no participant folder at all, and folders of which
// none is ready.
TEST_F(InstallerFlow, PlatformServiceNeedsReadyParticipants) {
    auto none = run({"platform-service"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, error_line("no participants under test/participants"));

    // A participant folder without a store or removal manifest is not ready, and is skipped.
    fs::create_directories(participants() / "019a0000-0000-7000-8000-000000000001/persist");
    auto unready = run({"platform-service"});
    EXPECT_EQ(unready.status, 1);
    EXPECT_EQ(unready.err, error_line("no ready connector persist under test/participants"));
}

TEST_F(InstallerFlow, UninstallRemovesTheLegacyPlatformFolderAndKeepsTheLongTermRoot) {
    // An older layout built by hand, next to the long-term root under the same product folder, so
    // a removal that reached too far would take both.
    fs::create_directories(product() / "platform/connector/persist");
    test::write_file_or_fail(product() / "platform/connector/peer-endpoint.json", "{}");
    fs::create_directories(product() / "foundation-install-info/founder-long-term/persist");
    test::write_file_or_fail(product() / "foundation-install-info/founder-long-term/kdf.json", "kdf");
    // The old agent's label has "platform" where kLabel has "test", so removing the current plist
    // by name would not cover it.
    const fs::path legacy_agent =
        home_.path() / "Library/LaunchAgents/com.zorvanmire.testsuite.platform.connector.plist";
    fs::create_directories(legacy_agent.parent_path());
    test::write_file_or_fail(legacy_agent, "<plist/>");

    const auto removed = run({"platform-uninstall"});
    EXPECT_EQ(removed.status, 0) << removed.err;
    // The line about the legacy folder comes before the usual three and appears only when there
    // was something to remove; the uninstalls of the other tests print the three alone.
    EXPECT_EQ(removed.out, "legacy_platform=removed\n" + uninstalled());
    EXPECT_FALSE(fs::exists(product() / "platform"));
    EXPECT_FALSE(fs::exists(legacy_agent));
    EXPECT_EQ(test::read_file_or_fail(product() / "foundation-install-info/founder-long-term/kdf.json"),
              "kdf");
}

// A reset login keychain loses the item that seals the wrap-key list. The next participant starts a
// new list, but the old one, which the item would open again if it came back, is kept and named.
TEST_F(InstallerFlow, WithoutTheKeychainItemTheOldWrapKeyListIsKeptAndNamed) {
    ASSERT_EQ(run({"install"}).status, 0);
    ASSERT_EQ(roots().size(), 1u);
    const fs::path first = roots()[0];
    const fs::path list = product() / "test/participant-wrap-keys.v1.json";
    // Read before the keychain changes, so the kept file can be compared with it byte for byte.
    const std::string old_list = test::read_file_or_fail(list);
    const fs::path items = home_.path() / "Library/Keychains/zvm-generic-passwords";
    const fs::path saved = home_.path() / "saved-items";
    // Moving the folder away makes its items vanish together, while the sealed list stays where it
    // was.
    fs::rename(items, saved);

    const auto added = run({"add-participants", "1"});
    ASSERT_EQ(added.status, 0) << added.err;
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(list.parent_path())) {
        // Matched by its beginning, since the rest of the name is not fixed by this test.
        if (entry.path().filename().string().starts_with("participant-wrap-keys.v1.json.kept-"))
            kept.push_back(entry.path());
    }
    ASSERT_EQ(kept.size(), 1u);
    // The command succeeds and still writes to standard error: the message tells where the old
    // list went and which participants it covers, here the first one alone.
    EXPECT_EQ(added.err, error_line("os vault item is missing; kept the sealed wrap-key list as " +
                                    kept[0].string() + " (participants: " + first.filename().string() + ")"));
    EXPECT_EQ(test::read_file_or_fail(kept[0]), old_list);
    EXPECT_EQ(test::mode_of(kept[0]), 0600u);
    // The new list took over the usual name; the old one was renamed, not extended.
    EXPECT_NE(test::read_file_or_fail(list), old_list);

    const auto removed = run({"uninstall"});
    EXPECT_EQ(removed.status, 0) << removed.err;
    // The kept list lies in the network folder, so it lasts until uninstall removes that folder.
    EXPECT_FALSE(fs::exists(kept[0]));
    EXPECT_FALSE(fs::exists(list.parent_path()));
}

TEST_F(InstallerFlow, WithoutAHomeNothingRuns) {
    // An empty HOME must be refused exactly like a missing one; taken at its word it would turn
    // the install paths into paths from the file system's root.
    for (const std::optional<std::string>& home :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        // Lives for one round of the loop, so the test's HOME is back before the fixture cleans
        // up.
        test::ScopedEnv env("HOME", home);
        for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {"install"}, {"add-participants", "1"}, {"uninstall"}, {"platform-service"}}) {
            const auto out = run(args);
            EXPECT_EQ(out.status, 1) << args[0];
            EXPECT_EQ(out.out, "") << args[0];
            EXPECT_EQ(out.err, error_line("HOME is not set")) << args[0];
        }
    }
}

TEST_F(InstallerFlow, BadStartsGetTheirMessagesAndCreateNothing) {
    // No participant exists here either, so getting the message about the count shows that the
    // count is checked first.
    const auto zero = run({"add-participants", "0"});
    EXPECT_EQ(zero.err, error_line("add-participants count must be at least 1"));
    const auto early = run({"add-participants", "2"});
    EXPECT_EQ(early.status, 1);
    EXPECT_EQ(early.out, "");
    EXPECT_EQ(early.err, error_line("no first participant yet; run install before add-participants"));
    // Neither refused command may leave even the product folder behind.
    EXPECT_FALSE(fs::exists(product()));

    // The participants root is a file.
    fs::create_directories(participants().parent_path());
    test::write_file_or_fail(participants(), "not a folder");
    const auto blocked = run({"install"});
    EXPECT_EQ(blocked.status, 1);
    EXPECT_EQ(blocked.out, "");
    // The system's own text for ENOTDIR, without a path, passed on behind the usual prefix.
    EXPECT_EQ(blocked.err, error_line("Not a directory"));
    EXPECT_EQ(test::read_file_or_fail(participants()), "not a folder");
}

TEST_F(InstallerFlow, AKeychainThatRefusesStopsTheInstall) {
    // The keychain's folder is a file: every keychain call fails.
    fs::create_directories(home_.path() / "Library/Keychains");
    // Creating a folder where a file stands fails with EEXIST, which is where "File exists" in the
    // expected message comes from.
    test::write_file_or_fail(home_.path() / "Library/Keychains/zvm-generic-passwords", "");
    const auto refused = run({"install"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, error_line("os vault is unavailable: File exists"));
    // The refusal has to come before the service definitions are written and before a Connector is
    // started. Whether a participant folder is left is not asserted.
    EXPECT_FALSE(fs::exists(home_.path() / "Library/LaunchAgents"));
    for (const fs::path& root : roots()) EXPECT_TRUE(connectors_of(root).empty());
}

TEST_F(InstallerFlow, AConnectorThatNeverPublishesItsEndpointFailsTheInstallAndIsRolledBack) {
    // The installer copied beside a stand-in that takes its keys and never binds a socket.
    test::TempDir bin;
    fs::copy_file(kInstaller, bin / "zvm-connector-installer");
    test::install_standin(bin.path());
    const fs::path pid_file = home_.path() / "standin.pid";
    test::ScopedEnv pid_env("ZVM_STANDIN_PID_FILE", pid_file.string());

    const auto started = std::chrono::steady_clock::now();
    const auto out = run({"install"}, bin / "zvm-connector-installer");
    // The lower bound shows that the installer really waited for an endpoint instead of failing at
    // once for some other reason.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(out.err, error_line("connector did not publish a peer endpoint"));
    // The failed participant is undone: its stand-in stopped, its folder and service definitions gone.
    const pid_t standin = std::stoi(test::read_file_or_fail(pid_file));
    EXPECT_TRUE(os::process_has_ended(standin));
    EXPECT_TRUE(roots().empty());
    EXPECT_FALSE(fs::exists(home_.path() / "Library/LaunchAgents" / (std::string(kLabel) + ".plist")));

    // So the same command runs again once the Connector is one.
    const auto again = run({"install"});
    EXPECT_EQ(again.status, 0) << again.err;
    ASSERT_EQ(roots().size(), 1u);
    EXPECT_EQ(connectors_of(roots()[0]).size(), 1u);
}

TEST_F(InstallerFlow, TheApplicationBundleFindsTheInstallerCopyOfTheFirstParticipant) {
    ASSERT_EQ(run({"install"}).status, 0);
    const fs::path first = roots()[0];
    test::TempDir app;
    // The program's own file name selects this behaviour: under this name, a start without
    // arguments means install instead of an invalid request.
    const fs::path bundle = app / "Zorvanmire Connector";
    fs::copy_file(kInstaller, bundle);
    fs::copy_file(fs::path(ZVM_BUILD_ROOT) / "zvm-connector", app / "zvm-connector");

    // Opened without arguments it runs install, which finds the first participant.
    const auto opened = run({}, bundle);
    EXPECT_EQ(opened.err, error_line("first participant already present under " + participants().string() +
                                     "; use add-participants N"));

    const auto added = run({"add-participants", "1"}, bundle);
    EXPECT_EQ(added.status, 0) << added.err;
    EXPECT_EQ(roots().size(), 2u);

    // With the runtime copy gone, add-participants from the bundle must fail, although the bundle
    // is itself an installer that could have done the work.
    fs::remove(first / "runtime/zvm-connector-installer");
    const auto missing = run({"add-participants", "1"}, bundle);
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, error_line("first participant has no installer under runtime/"));
    // Still two: the missing copy is noticed before a new participant folder is made.
    EXPECT_EQ(roots().size(), 2u);
}

TEST_F(InstallerFlow, TheBundleNameCountsOnlyAsTheExecutablesOwnNameNotAsArgvZero) {
    // The third argument replaces argv[0] while the executed file keeps its name, so a program
    // that trusted argv[0] would start an install here.
    const auto out = test::run_program(kInstaller, {}, "Zorvanmire Connector");
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.err, error_line("invalid request"));
    // The missing product folder shows that no install was begun before the request was refused.
    EXPECT_FALSE(fs::exists(product()));
}

}  // namespace
}  // namespace zvm::install
