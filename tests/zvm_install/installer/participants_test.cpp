#include "zvm_install/installer/participants.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "support/file_size_limit.hpp"
#include "support/temp_dir.hpp"
#include "zvm_install/custody/vault.hpp"
#include "zvm_install/foundation/paths.hpp"
#include "zvm_install/installer/launchd.hpp"
#include "zvm_install/installer/runtime.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;

class ParticipantsTest : public testing::Test {
protected:
    ParticipantsTest() { vault_testing::reset_cache(); }
    ~ParticipantsTest() override { vault_testing::reset_cache(); }

    test::ScopedHome home_;
};

// A secret that is not the Connector's Noise key, appended to the new store (and its index) at a
// chosen step.
void add_foreign_secret(Persist& store) {
    ASSERT_TRUE(
        store.append_ltr_payload(SecretEvent{SecretKind::third_party_secret, "intruder", SecretString("x")}));
    ASSERT_TRUE(store.rebuild_lmdb());
}

TEST_F(ParticipantsTest, EachRollbackPointUndoesTheParticipant) {
    struct Case {
        StoreCheckpoint checkpoint;
        ParticipantKind kind;
        std::string error;
    };
    const std::vector<Case> cases = {
        {StoreCheckpoint::created, ParticipantKind::first, "connector persist must start clean"},
        {StoreCheckpoint::noise_written, ParticipantKind::first,
         "connector noise must be the sole first persist secret"},
        {StoreCheckpoint::created, ParticipantKind::additional, "connector persist must start clean"},
        {StoreCheckpoint::noise_written, ParticipantKind::additional,
         "connector noise must be the sole first persist secret"},
    };
    for (const Case& c : cases) {
        // A LaunchAgent from before: the rollback of a first participant removes it, of another not.
        const fs::path plist = *write_agent_body(service_label(), "<plist/>\n");
        std::string install_id;
        const auto created = create_participant(c.kind, [&](StoreCheckpoint checkpoint, Persist& store) {
            install_id = store.founder_id();
            if (checkpoint == c.checkpoint) add_foreign_secret(store);
            return Result<void>();
        });
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error(), c.error);
        ASSERT_FALSE(install_id.empty());
        EXPECT_FALSE(fs::exists(*participants_root() / install_id));
        EXPECT_TRUE(list_participant_roots()->empty());
        EXPECT_EQ(fs::exists(plist), c.kind == ParticipantKind::additional);
        const auto key = unseal_for_install(install_id);
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error(), "wrapping key for " + install_id + " is missing from the sealed vault list");
    }
}

// The disk fills while a participant is made: its rollback cannot rewrite the key list, which still
// holds the participant's wrap key. The next list written leaves it out, be it the next
// participant's or the next rollback's.
TEST_F(ParticipantsTest, AWrapKeyTheRollbackCouldNotForgetIsLeftOutOfTheNextKeyList) {
    constexpr std::string_view kKeptId = "019a0000-0000-7000-8000-000000000001";
    ASSERT_TRUE(create_for_install(kKeptId));  // so the list is rewritten, not removed
    for (const StoreCheckpoint failing : {StoreCheckpoint::created, StoreCheckpoint::noise_written}) {
        std::optional<test::FileSizeLimit> full_disk;
        std::string failed_id;
        const auto created =
            create_participant(ParticipantKind::additional, [&](StoreCheckpoint checkpoint, Persist& store) {
                if (checkpoint != failing) return Result<void>();
                failed_id = store.founder_id();
                full_disk.emplace(0);
                return Result<void>(fail("No space left on device"));
            });
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error(), "No space left on device");
        full_disk.reset();
        ASSERT_FALSE(failed_id.empty());
        EXPECT_FALSE(fs::exists(*participants_root() / failed_id));

        if (failing == StoreCheckpoint::created) {
            // The next write: a new participant's wrap key.
            ASSERT_TRUE(create_for_install("019a0000-0000-7000-8000-000000000002"));
        } else {
            // The next rollback, of a participant that never got that far.
            rollback(*participants_root() / "019a0000-0000-7000-8000-000000000003",
                     "019a0000-0000-7000-8000-000000000003", ParticipantKind::additional);
        }
        vault_testing::reset_cache();  // the list as the next process reads it
        const auto forgotten = unseal_for_install(failed_id);
        ASSERT_FALSE(forgotten);
        EXPECT_EQ(forgotten.error(),
                  "wrapping key for " + failed_id + " is missing from the sealed vault list");
        EXPECT_TRUE(unseal_for_install(kKeptId));
    }
}

// The same full disk, and the process ends before the list is written again, so that nothing
// remembers the deletion: the next participant made, in a later process, drops the key of the
// participant whose folder is gone and keeps every other.
TEST_F(ParticipantsTest, AWrapKeyAnEarlierProcessCouldNotForgetGoesWithTheNextParticipant) {
    constexpr std::string_view kKeptId = "019a0000-0000-7000-8000-000000000001";
    ASSERT_TRUE(create_for_install(kKeptId));
    fs::create_directories(*participants_root() / kKeptId);  // a participant whose folder is there
    std::optional<test::FileSizeLimit> full_disk;
    std::string failed_id;
    const auto failed =
        create_participant(ParticipantKind::additional, [&](StoreCheckpoint checkpoint, Persist& store) {
            if (checkpoint != StoreCheckpoint::created) return Result<void>();
            failed_id = store.founder_id();
            full_disk.emplace(0);
            return Result<void>(fail("No space left on device"));
        });
    ASSERT_FALSE(failed);
    full_disk.reset();
    vault_testing::reset_cache();  // a new process
    ASSERT_TRUE(unseal_for_install(failed_id));
    vault_testing::reset_cache();

    std::string made_id;
    const auto made = create_participant(ParticipantKind::additional, [&](StoreCheckpoint, Persist& store) {
        made_id = store.founder_id();
        return Result<void>();
    });
    ASSERT_TRUE(made) << made.error();
    stop_install_connector(*participants_root() / made_id);
    vault_testing::reset_cache();
    const auto forgotten = unseal_for_install(failed_id);
    ASSERT_FALSE(forgotten);
    EXPECT_EQ(forgotten.error(), "wrapping key for " + failed_id + " is missing from the sealed vault list");
    EXPECT_TRUE(unseal_for_install(kKeptId));
    EXPECT_TRUE(unseal_for_install(made_id));
}

TEST_F(ParticipantsTest, CountsAndOrderAreCheckedBeforeAnythingIsMade) {
    const auto zero = add_participants(0);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error(), "add-participants count must be at least 1");
    const auto early = add_participants(1);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error(), "no first participant yet; run install before add-participants");

    fs::create_directories(*participants_root() / "019a0000-0000-7000-8000-000000000001");
    const auto present = install();
    ASSERT_FALSE(present);
    EXPECT_EQ(present.error(), "first participant already present under " + participants_root()->string() +
                                   "; use add-participants N");
}

TEST_F(ParticipantsTest, InstallerPayloadIsTheInstallerBesideThisProgram) {
    const auto payload = installer_payload_bin();
    ASSERT_TRUE(payload) << payload.error();
    EXPECT_EQ(*payload, fs::path(ZVM_BUILD_ROOT) / "zvm-connector-installer");
}

}  // namespace
}  // namespace zvm::install
