/*
 * Exercises the removal manifest of one install root: creating it, writing it, reading it back and
 * refusing what does not fit. The fixture lays out a small install tree in a temporary directory.
 * Tests then either compare the written text and the item list exactly, or write a valid manifest,
 * change one JSON member in the file and read it again. Refusals are compared as exact messages. A
 * manifest must be on disk before a member can be rewritten, so write_manifest runs before
 * rewrite_member.
 */
#include "zvm_install/installer/manifest.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "support/temp_dir.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kId = "019a0000-0000-7000-8000-000000000001";
const InstallIdentity kIdentity{"connector", std::string(kId)};

class ManifestTest : public testing::Test {
protected:
    // The three files lie at different depths so that the listing has to descend.
    // persist/ltr/current stays without a file, and no item is expected for it.
    ManifestTest() {
        fs::create_directories(root_ / "persist/ltr/current");
        fs::create_directories(root_ / "runtime");
        test::write_file_or_fail(root_ / "runtime/zvm-connector", "c");
        test::write_file_or_fail(root_ / "persist/identity.json", "{}");
        test::write_file_or_fail(root_ / "install-receipt.json", "{}");
    }

    // Returns the manifest as it was created in memory, not as read from disk, so a test can hold
    // the two against each other.
    RemovalManifest write_manifest(const fs::path& root, std::span<const fs::path> extra = {}) {
        auto m = manifest::create(root, kIdentity, extra);
        EXPECT_TRUE(m) << m.error();
        EXPECT_TRUE(manifest::write(root, *m));
        return *m;
    }

    // The manifest's JSON with one member replaced (or removed, with an empty value).
    void rewrite_member(const std::string& name, const std::optional<std::string>& value) {
        auto j = parse_json(test::read_file_or_fail(manifest::path(root_)));
        // ASSERT_TRUE returns from this helper only; the calling test goes on.
        ASSERT_TRUE(j);
        if (value) {
            (*j)[name] = *value;
        } else {
            j->erase(name);
        }
        // Goes straight to the file instead of through manifest::write, so the reader can be given
        // any member value.
        test::write_file_or_fail(manifest::path(root_), *dump_pretty(*j));
    }

    // Folds both outcomes into one string, so a single table can hold accepted cases ("read")
    // beside refused ones (the error text).
    std::string read_error() {
        const auto m = manifest::read(root_);
        return m ? "read" : m.error();
    }

    test::TempDir dir_;
    // Must stay declared after dir_, whose value its initializer uses: members are initialized in
    // declaration order.
    fs::path root_ = dir_ / "Zorvanmire/test/participants" / std::string(kId);
};

TEST_F(ManifestTest, ListsEveryFileItselfAndTheExtrasSortedWithoutDuplicates) {
    const fs::path agent = dir_ / "LaunchAgents/com.zorvanmire.testsuite.test.connector.plist";
    // The receipt already lies under the root, so naming it as an extra as well would list it
    // twice if duplicates were kept.
    const std::vector<fs::path> extra{agent, root_ / "install-receipt.json"};
    const RemovalManifest m = write_manifest(root_, extra);
    const std::string r = root_.string();
    // The manifest lists itself although its file does not exist yet when create runs. The agent
    // comes first because both paths share the temporary directory and "LaunchAgents" sorts before
    // "Zorvanmire".
    EXPECT_EQ(m.items, (std::vector<std::string>{agent.string(), r + "/install-receipt.json",
                                                 r + "/persist/identity.json", r + "/removal-manifest.json",
                                                 r + "/runtime/zvm-connector"}));
    const std::string text = test::read_file_or_fail(manifest::path(root_));
    const std::string head =
        "{\n"
        "  \"schema\": \"zvm.connector-installer.removal-manifest.v1\",\n"
        "  \"username\": \"connector\",\n"
        "  \"install_id\": \"" +
        std::string(kId) +
        "\",\n"
        "  \"system_role\": \"platform\",\n"
        "  \"install_root\": \"" +
        r +
        "\",\n"
        "  \"vault_service\": \"com.zorvanmire.testsuite.test.connector\",\n"
        "  \"vault_account\": \"master-secret:test\",\n"
        "  \"items\": [\n"
        "    \"" +
        agent.string() + "\",\n";
    // Comparing the text up to the first item pins the member order and the two-space indentation.
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_TRUE(text.ends_with("\"\n  ]\n}")) << text;
}

TEST_F(ManifestTest, OnlyForAnInstallRootUnderTestParticipants) {
    const fs::path elsewhere = dir_ / "platform/connector";
    // The folder is really made, so the refusal is due to where it lies and not to its absence.
    fs::create_directories(elsewhere);
    const auto m = manifest::create(elsewhere, kIdentity, {});
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), "removal manifest is only for a test/participants Connector");
}

TEST_F(ManifestTest, ReadsBackWhatWasWritten) {
    const RemovalManifest written = write_manifest(root_);
    const auto read = manifest::read(root_);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->install_id, kId);
    EXPECT_EQ(read->username, "connector");
    EXPECT_EQ(read->items, written.items);
}

TEST_F(ManifestTest, InstallRootComparedComponentByComponent) {
    write_manifest(root_);
    const std::string r = root_.string();
    const std::string parent = root_.parent_path().string();
    // As strings these all differ from the root; a trailing slash, a doubled slash and a "."
    // component make no difference to the comparison.
    for (const std::string& same :
         {r + "/", parent + "//" + std::string(kId), parent + "/./" + std::string(kId)}) {
        rewrite_member("install_root", same);
        EXPECT_EQ(read_error(), "read") << same;
    }
    // A ".." is not resolved: parent ends in "participants", so the last spelling leads back to
    // the same folder, yet it is refused. The bare id is refused because the folders above it
    // count too.
    for (const std::string& other : {parent + "/019a0000-0000-7000-8000-000000000002", std::string(kId),
                                     parent + "/../participants/" + std::string(kId)}) {
        rewrite_member("install_root", other);
        EXPECT_EQ(read_error(), "removal manifest does not match this install root") << other;
    }
}

TEST_F(ManifestTest, AManifestCopiedIntoAnotherRootDoesNotMatchIt) {
    write_manifest(root_);
    const fs::path other = root_.parent_path() / "019a0000-0000-7000-8000-000000000002";
    fs::create_directories(other);
    // The copy is intact, but its install_root still names the first root, and that is compared
    // with the root it is read from.
    fs::copy_file(manifest::path(root_), manifest::path(other));
    const auto m = manifest::read(other);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), "removal manifest does not match this install root");
}

TEST_F(ManifestTest, FounderIdIsAcceptedInPlaceOfInstallId) {
    write_manifest(root_);
    // With install_id gone and no founder_id in its place the read would fail, as the table in the
    // next test shows. The substitute ends in 0f while the folder's id ends in 01, so reading does
    // not demand that the two agree.
    rewrite_member("install_id", std::nullopt);
    rewrite_member("founder_id", "019a0000-0000-7000-8000-00000000000f");
    const auto m = manifest::read(root_);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->install_id, "019a0000-0000-7000-8000-00000000000f");
}

TEST_F(ManifestTest, ForeignOrDamagedManifestsGetTheirMessages) {
    struct Case {
        std::string member;
        std::optional<std::string> value;
        std::string error;
    };
    // The vault_account rows show that a further part must begin at a colon:
    // "master-secret:test:extra" is read, "master-secret:testing" is not. The bare "master-secret"
    // and the platform form are read too.
    const std::vector<Case> cases = {
        {"schema", "zvm.connector-installer.removal-manifest.v2",
         "removal manifest schema is not this installer"},
        {"vault_service", "com.other.test.connector", "removal manifest vault item is not this installer"},
        {"vault_account", "someone-else", "removal manifest vault item is not this installer"},
        {"vault_account", "master-secret:testing", "removal manifest vault item is not this installer"},
        {"vault_account", "master-secret", "read"},
        {"vault_account", "master-secret:test:extra", "read"},
        {"vault_account", "master-secret:platform:connector", "read"},
        {"system_role", "viewer", "unknown system role \"viewer\""},
        {"items", std::nullopt, "missing member \"items\""},
        {"username", std::nullopt, "missing member \"username\""},
        {"install_id", std::nullopt, "missing member \"install_id\""},
    };
    for (const Case& c : cases) {
        // Each case needs a fresh manifest, since the one before left its change in the file.
        write_manifest(root_);
        rewrite_member(c.member, c.value);
        EXPECT_EQ(read_error(), c.error) << c.member;
    }
    test::write_file_or_fail(manifest::path(root_), "{\"schema\": ");
    // Only the failure is checked here, so the test does not depend on the JSON parser's wording.
    EXPECT_NE(read_error(), "read");
    fs::remove(manifest::path(root_));
    EXPECT_EQ(read_error(), "No such file or directory");
}

}  // namespace
}  // namespace zvm::install
