#include "zvm_install/installer/participants.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "zvm_install/custody/vault.hpp"
#include "zvm_install/foundation/paths.hpp"
#include "zvm_install/installer/launchd.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;
using participants_testing::ScopedStepHook;
using participants_testing::Step;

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
        Step step;
        ParticipantKind kind;
        std::string error;
    };
    const std::vector<Case> cases = {
        {Step::store_created, ParticipantKind::first, "connector persist must start clean"},
        {Step::noise_written, ParticipantKind::first,
         "connector noise must be the sole first persist secret"},
        {Step::store_created, ParticipantKind::additional, "connector persist must start clean"},
        {Step::noise_written, ParticipantKind::additional,
         "connector noise must be the sole first persist secret"},
    };
    for (const Case& c : cases) {
        // A LaunchAgent from before: the rollback of a first participant removes it, of another not.
        const fs::path plist = *write_agent_body(service_label(), "<plist/>\n");
        std::string install_id;
        const ScopedStepHook hook([&](Step step, Persist& store) {
            install_id = store.founder_id();
            if (step == c.step) add_foreign_secret(store);
        });
        const auto created = create_participant(c.kind);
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
