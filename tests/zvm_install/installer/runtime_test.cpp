#include "zvm_install/installer/runtime.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <functional>

#include "base/hex.hpp"
#include "base/uuid.hpp"
#include "os/keychain.hpp"
#include "os/process.hpp"
#include "os/process_list.hpp"
#include "os/process_stop.hpp"
#include "os/program_image.hpp"
#include "support/ready_participant.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"
#include "zvm_install/custody/vault.hpp"
#include "zvm_install/foundation/crypto.hpp"
#include "zvm_install/foundation/paths.hpp"
#include "zvm_install/installer/manifest.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A connector is told from others by its program name together with the arguments --root and the
// root's path, so two roots give separate lists. A process list that cannot be read comes back
// empty, the same as when nothing runs.
std::vector<pid_t> connectors_of(const fs::path& root) {
    const std::vector<std::string> args{"--root", root.string()};
    return os::find_processes("zvm-connector", args).value_or(std::vector<pid_t>{});
}

// Bytes count up from the seed, so a key can be recognised in hex: key_of(1) is 01 02 ... 20 and
// key_of(100) is 64 65 ... 83.
Key32 key_of(std::uint8_t seed) {
    Key32 key;
    for (std::size_t i = 0; i < key.size(); ++i) key.expose_mut()[i] = static_cast<std::uint8_t>(seed + i);
    return key;
}

class RuntimeTest : public testing::Test {
protected:
    RuntimeTest() { vault_testing::reset_cache(); }
    // The body runs before home_ and started_roots_ are destroyed, so processes are ended while
    // their roots are still known. The pids are gathered first and ended in one call.
    ~RuntimeTest() override {
        std::vector<pid_t> mine;
        for (const fs::path& root : started_roots_) {
            const auto pids = connectors_of(root);
            mine.insert(mine.end(), pids.begin(), pids.end());
        }
        (void)os::terminate_and_wait(mine, 2s);
        os::reap_detached_children();
        vault_testing::reset_cache();
    }

    // An install root whose runtime/zvm-connector is the stand-in, recorded as its Connector program
    // under the wrap key key_of(wrap_seed).
    fs::path standin_root(const std::string& name, std::uint8_t wrap_seed) {
        const fs::path root = *participants_root() / name;
        const fs::path program = test::install_standin(root / "runtime");
        // The record is made under this seed's key, so a test has to hand over key_of(wrap_seed)
        // as the wrap key for the start to succeed.
        const auto recorded = test::record_connector_program(root, key_of(wrap_seed), program);
        EXPECT_TRUE(recorded) << recorded.error();
        started_roots_.push_back(root);
        return root;
    }

    // A ready participant made through the library, with the real Connector beside this program.
    fs::path ready_participant() {
        const auto root = test::make_ready_participant();
        EXPECT_TRUE(root) << root.error();
        if (!root) return {};
        started_roots_.push_back(*root);
        return *root;
    }

    test::ScopedHome home_;
    std::vector<fs::path> started_roots_;
};

// Presence is what counts, not content: an empty manifest and an identity file of {} are enough.
TEST_F(RuntimeTest, PersistReadyNeedsTheIdentityFileAndTheRemovalManifest) {
    const fs::path root = *participants_root() / "019a0000-0000-7000-8000-000000000001";
    EXPECT_FALSE(persist_ready(root));
    fs::create_directories(root / "persist/identity.json");  // a folder, not a file
    test::write_file_or_fail(root / "removal-manifest.json", "");
    EXPECT_FALSE(persist_ready(root));
    fs::remove(root / "persist/identity.json");
    test::write_file_or_fail(root / "persist/identity.json", "{}");
    EXPECT_TRUE(persist_ready(root));
    fs::remove(root / "removal-manifest.json");
    EXPECT_FALSE(persist_ready(root));
}

TEST_F(RuntimeTest, IdentityComesFromTheRemovalManifest) {
    const fs::path root = *participants_root() / "019a0000-0000-7000-8000-000000000001";
    fs::create_directories(root);
    const auto missing = identity_from_install(root);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "removal manifest is missing");
    ASSERT_TRUE(manifest::write(root, *manifest::create(root, {"connector", root.filename().string()}, {})));
    const auto identity = identity_from_install(root);
    ASSERT_TRUE(identity) << identity.error();
    EXPECT_EQ(identity->username, "connector");
    EXPECT_EQ(identity->founder_id, root.filename().string());
}

// The 130 bytes are two lines of 64 hex digits and a newline, 2 * 65. The second line is the wrap
// key: seed 100 is 0x64, and its last byte is 100 + 31 = 131, or 0x83.
TEST_F(RuntimeTest, HandsOverBothKeysAs130BytesAndWaitsForTheEndpoint) {
    const fs::path root = standin_root("a", 100);
    const fs::path copy = home_.path() / "handover";
    test::ScopedEnv endpoint("ZVM_STANDIN_ENDPOINT", "1");
    test::ScopedEnv stdin_copy("ZVM_STANDIN_STDIN_COPY", copy.string());
    ASSERT_TRUE(start_connector_with_keys(root, key_of(1), key_of(100)));
    // Checked without polling: a start that succeeds must have waited until the endpoint file was
    // there.
    EXPECT_TRUE(fs::exists(root / "peer-endpoint.json"));
    // The child writes the copy in its own time, so the test polls for the full size; the file's
    // existence alone could mean half a handover.
    ASSERT_TRUE(test::eventually([&] { return fs::exists(copy) && fs::file_size(copy) == 130; }, 10s));
    EXPECT_EQ(test::read_file_or_fail(copy),
              "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20\n"
              "6465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f80818283\n");
    EXPECT_EQ(connectors_of(root).size(), 1u);
}

// The keys go only to the program recorded under the wrap key being handed over; whatever else is
// found starts nothing, so nothing can read them.
TEST_F(RuntimeTest, OnlyTheRecordedProgramIsStartedAndGetsTheKeys) {
    const fs::path other_program = home_.path() / "elsewhere/zvm-connector";
    fs::create_directories(other_program.parent_path());
    // If this script were started, it would write its standard input, the keys, to the copy file,
    // and the check at the end of the loop would find it.
    test::write_file_or_fail(other_program, "#!/bin/sh\ncat > \"$ZVM_STANDIN_STDIN_COPY\"\n");
    fs::permissions(other_program, fs::perms(0755));
    struct Case {
        const char* name;
        std::function<void(const fs::path& root)> change;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"another program renamed over the copy",
         [&](const fs::path& root) {
             fs::copy_file(other_program, root / "runtime/planted");
             fs::rename(root / "runtime/planted", root / "runtime/zvm-connector");
         },
         "connector program is not the one this install placed"},
        {"the copy changed in place",
         [](const fs::path& root) {
             std::FILE* f = std::fopen((root / "runtime/zvm-connector").c_str(), "r+b");
             ASSERT_NE(f, nullptr);
             std::fseek(f, 100, SEEK_SET);
             std::fputc(0x5a, f);
             std::fclose(f);
         },
         "connector program is not the one this install placed"},
        {"no record", [](const fs::path& root) { fs::remove(root / "connector-program.json"); },
         "connector program record is missing"},
        {"a record of the planted program under another key",
         [&](const fs::path& root) {
             fs::copy_file(other_program, root / "runtime/zvm-connector",
                           fs::copy_options::overwrite_existing);
             // Program and record agree with each other here, but the record is made under
             // key_of(77) while the start hands over key_of(2). The record has to belong to the
             // key in hand.
             ASSERT_TRUE(test::record_connector_program(root, key_of(77), other_program));
         },
         "connector program is not the one this install placed"},
        {"a record that is not one",
         [](const fs::path& root) { test::write_file_or_fail(root / "connector-program.json", "{}"); },
         "connector program is not the one this install placed"},
        {"a link in the copy's place",
         [&](const fs::path& root) {
             // The expected text is that of ELOOP, which open gives with O_NOFOLLOW when the last
             // part of a path is a link. The link is refused, whatever it leads to.
             fs::remove(root / "runtime/zvm-connector");
             fs::create_symlink(fs::path(ZVM_BUILD_ROOT) / "zvm-standin", root / "runtime/zvm-connector");
         },
         "Too many levels of symbolic links"},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A root per case keeps one change from reaching the next. The index moves on here, so the
        // first case uses root case0 and copy handover-1.
        const fs::path root = standin_root("case" + std::to_string(index++), 2);
        c.change(root);
        const fs::path copy = home_.path() / ("handover-" + std::to_string(index));
        test::ScopedEnv endpoint("ZVM_STANDIN_ENDPOINT", "1");
        test::ScopedEnv stdin_copy("ZVM_STANDIN_STDIN_COPY", copy.string());
        const auto started = start_connector_with_keys(root, key_of(1), key_of(2));
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), c.error);
        EXPECT_TRUE(connectors_of(root).empty());
        EXPECT_FALSE(fs::exists(root / "connector.log"));
        EXPECT_FALSE(fs::exists(copy));
    }
}

// Renamed over the copy while the start is under way, after the program was read: the child is what
// was read and checked, not what lies at the path now.
TEST_F(RuntimeTest, TheStartedChildIsTheCheckedImageNotWhatLiesAtThePathAfterwards) {
    const fs::path root = standin_root("a", 2);
    // The program is read into the image here, before the rename below, and the start works from
    // this image.
    const auto image = os::ProgramImage::load(root / "runtime/zvm-connector");
    ASSERT_TRUE(image) << image.error();
    const fs::path planted = root / "runtime/planted";
    test::write_file_or_fail(planted, "#!/bin/sh\nexit 3\n");
    fs::permissions(planted, fs::perms(0755));
    fs::rename(planted, root / "runtime/zvm-connector");

    const fs::path pid_file = home_.path() / "pid";
    test::ScopedEnv pid_env("ZVM_STANDIN_PID_FILE", pid_file.string());
    auto child =
        os::start_detached(*image, (root / "runtime/zvm-connector").string(), {"--root", root.string()});
    ASSERT_TRUE(child) << child.error().text();
    ASSERT_TRUE(test::eventually([&] { return fs::exists(pid_file); }, 10s));
    EXPECT_EQ(test::read_file_or_fail(pid_file), std::to_string(child->pid));
    EXPECT_EQ(connectors_of(root), std::vector<pid_t>{child->pid});
}

TEST_F(RuntimeTest, ARunningConnectorWithItsEndpointIsLeftAloneOneWithoutIsReplaced) {
    const fs::path root = standin_root("a", 2);
    test::ScopedEnv endpoint("ZVM_STANDIN_ENDPOINT", "1");
    ASSERT_TRUE(start_connector_with_keys(root, key_of(1), key_of(2)));
    const auto first = connectors_of(root);
    ASSERT_EQ(first.size(), 1u);

    ASSERT_TRUE(start_connector_with_keys(root, key_of(1), key_of(2)));
    EXPECT_EQ(connectors_of(root), first);

    // Without peer-endpoint.json the running process no longer counts as usable, so the next start
    // has to end it and bring up another.
    fs::remove(root / "peer-endpoint.json");
    ASSERT_TRUE(start_connector_with_keys(root, key_of(1), key_of(2)));
    const auto second = connectors_of(root);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second, first);
    EXPECT_TRUE(os::process_has_ended(first[0]));
}

TEST_F(RuntimeTest, StoppingTouchesOnlyThatRootsConnectorNotTheServiceInItsFolder) {
    const fs::path a = standin_root("a", 2);
    const fs::path b = standin_root("b", 4);
    test::ScopedEnv endpoint("ZVM_STANDIN_ENDPOINT", "1");
    ASSERT_TRUE(start_connector_with_keys(a, key_of(1), key_of(2)));
    ASSERT_TRUE(start_connector_with_keys(b, key_of(3), key_of(4)));
    // The platform service runs from a's runtime folder: its command line holds a's root text.
    const fs::path service_program = test::install_standin(a / "runtime", "zvm-connector-installer");
    auto service = os::start_detached(service_program.native(), {"platform-service"});
    ASSERT_TRUE(service);
    const auto a_pids = connectors_of(a);
    const auto b_pids = connectors_of(b);

    stop_install_connector(a);
    EXPECT_TRUE(os::process_has_ended(a_pids[0]));
    EXPECT_FALSE(fs::exists(a / "peer-endpoint.json"));
    EXPECT_EQ(connectors_of(b), b_pids);
    EXPECT_TRUE(fs::exists(b / "peer-endpoint.json"));
    EXPECT_FALSE(os::process_has_ended(service->pid));
    // The destructor would miss this process, as connectors_of asks for another name and for
    // --root, so the test ends it itself.
    const std::vector<pid_t> service_pid{service->pid};
    EXPECT_TRUE(os::terminate_and_wait(service_pid, 2s));
}

TEST_F(RuntimeTest, StoppingWhatDoesNotRunCostsNoWait) {
    const fs::path root = standin_root("a", 2);
    test::write_file_or_fail(root / "peer-endpoint.json", "{}");
    const auto started = std::chrono::steady_clock::now();
    stop_install_connector(root);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 150ms);
    EXPECT_FALSE(fs::exists(root / "peer-endpoint.json"));
}

TEST_F(RuntimeTest, StartsTheRealConnectorFromDiskAndSkipsTheKeychainWhileItRuns) {
    const fs::path root = ready_participant();
    vault_testing::reset_cache();  // as a new service process: the key comes from the keychain
    ASSERT_TRUE(start_participant_connector(root));
    const auto pids = connectors_of(root);
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_TRUE(fs::exists(root / "peer-endpoint.json"));

    // With the cache empty and the keychain refusing, a start that needed the key would fail. Zero
    // calls show that a running connector is noticed before the key is fetched.
    vault_testing::reset_cache();
    test::RefusingKeychain refusing;
    const os::ScopedKeychain scoped(refusing);
    ASSERT_TRUE(start_participant_connector(root));
    EXPECT_EQ(refusing.calls, 0);
    EXPECT_EQ(connectors_of(root), pids);

    // Once it is gone, the keychain is asked again, and its refusal is the error.
    stop_install_connector(root);
    const auto refused = start_participant_connector(root);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "persist password access was canceled");
    EXPECT_TRUE(connectors_of(root).empty());
}

TEST_F(RuntimeTest, AStoreWithoutANoiseKeyStartsNothing) {
    auto identity = InstallIdentity::create("connector");
    const fs::path root = *participants_root() / identity->founder_id;
    // The store is new and nothing puts a noise key in it. The root has no connector program
    // either, so the error also shows that the store is asked before the program is looked for.
    auto store = Persist::create(persist_root(root), *identity, key_of(9));
    ASSERT_TRUE(store);
    const auto started = start_connector(root, *store, key_of(9));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "connector noise identity is missing from persist");
}

// The scope tells how far a failure reaches: foreign for a folder that does not match the id it
// claims, participant for one whose own key is missing, everyone for a vault that cannot be read.
TEST_F(RuntimeTest, OnlyAVerifiedParticipantIsStarted) {
    using Scope = ParticipantStartError::Scope;
    const fs::path real = ready_participant();
    ASSERT_FALSE(real.empty());
    const std::string real_id = real.filename().string();

    // A folder whose name is not a UUIDv7 (a version 4 id, an upper-case copy, anything else).
    for (const std::string name : {"backup", "0190a0b0-97d6-4083-bd74-ab53fb6f92a0", "019A0000-0000-7000-8000-000000000001"}) {
        SCOPED_TRACE(name);
        const fs::path root = *participants_root() / name;
        fs::create_directories(root);
        // The manifest names real_id, which does not match the folder either, yet the error is
        // about the folder name, so the name is checked first.
        ASSERT_TRUE(manifest::write(root, *manifest::create(root, {"connector", real_id}, {})));
        const auto started = start_verified_participant(root);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().scope, Scope::foreign);
        EXPECT_EQ(started.error().text, "participant folder name is not a participant id");
    }

    // A participant folder whose manifest names another participant.
    const std::string other_id = Uuid::now_v7()->to_string();
    const fs::path other = *participants_root() / other_id;
    fs::create_directories(other);
    ASSERT_TRUE(manifest::write(other, *manifest::create(other, {"connector", real_id}, {})));
    auto started = start_verified_participant(other);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().scope, Scope::foreign);
    EXPECT_EQ(started.error().text, "removal manifest names another participant");

    // A store of another founder under the folder's own key.
    const Key32 key = *create_for_install(other_id);
    ASSERT_TRUE(Persist::create(persist_root(other), {"connector", real_id}, key.clone()));
    // Rewritten to name other_id, so that the manifest no longer stops the start and the store is
    // reached.
    ASSERT_TRUE(manifest::write(other, *manifest::create(other, {"connector", other_id}, {})));
    started_roots_.push_back(other);
    started = start_verified_participant(other);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().scope, Scope::foreign);
    EXPECT_EQ(started.error().text, "store belongs to another participant");
    EXPECT_TRUE(connectors_of(other).empty());

    // A verified participant whose key the vault does not hold: its own failure, not everyone's.
    const std::string keyless_id = Uuid::now_v7()->to_string();
    const fs::path keyless = *participants_root() / keyless_id;
    fs::create_directories(keyless);
    // Folder name and manifest agree, but neither a key nor a store was made for this id. The
    // error names the key, so that is looked up first.
    ASSERT_TRUE(manifest::write(keyless, *manifest::create(keyless, {"connector", keyless_id}, {})));
    started = start_verified_participant(keyless);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().scope, Scope::participant);
    EXPECT_EQ(started.error().text, "wrapping key for " + keyless_id + " is missing from the sealed vault list");

    // A vault that cannot be read concerns everyone.
    vault_testing::reset_cache();
    test::RefusingKeychain refusing;
    const os::ScopedKeychain scoped(refusing);
    // The participant is the valid one from the top of the test. Without the cache reset its key
    // could come from the cache, and the refusing keychain would not be asked.
    started = start_verified_participant(real);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().scope, Scope::everyone);
    EXPECT_EQ(started.error().text, "persist password access was canceled");
}

}  // namespace
}  // namespace zvm::install
