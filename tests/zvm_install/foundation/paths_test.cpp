/*
 * Checks where the installer looks for its folders and files, and how it lists participants.
 * Locations derive from HOME, so tests point HOME at a temporary folder or make it unusable before
 * calling the path functions. Listing is tested against real folders, links and an exhausted
 * descriptor table. The remaining functions work on the path text alone, so their tests use paths
 * that need not exist.
 */
#include "zvm_install/foundation/paths.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "base/uuid.hpp"
#include "support/temp_dir.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;

TEST(Paths, EverythingHangsOffHome) {
    test::ScopedHome home;
    const fs::path h = home.path();
    const fs::path product = h / "Library" / "Application Support" / "Zorvanmire";
    EXPECT_EQ(*home_dir(), h);
    EXPECT_EQ(*product_root(), product);
    EXPECT_EQ(*launch_agents_dir(), h / "Library" / "LaunchAgents");
    EXPECT_EQ(*network_dir(), product / "test");
    EXPECT_EQ(*participants_root(), product / "test" / "participants");
    EXPECT_EQ(*wrap_keys_path(), product / "test" / "participant-wrap-keys.v1.json");
    EXPECT_EQ(*long_term_root(), product / "foundation-install-info" / "founder-long-term");
}

TEST(Paths, InstallRootFiles) {
    const fs::path root = "/h/test/participants/019a0000-0000-7000-8000-000000000000";
    EXPECT_EQ(persist_root(root), root / "persist");
    EXPECT_EQ(peer_endpoint_path(root), root / "peer-endpoint.json");
    // The persist root of an install root gives that install root's blobs folder.
    EXPECT_EQ(blobs_root(persist_root(root)), root / "blobs");
}

// Runs with HOME changed as the parameter says: nullopt removes it, a string becomes its value.
// The environment belongs to the whole process, so the old state must be restored for the tests
// that follow.
class WithoutUsableHome : public testing::TestWithParam<std::optional<std::string>> {
protected:
    void SetUp() override {
        // The value is copied into a string because the pointer from getenv may stop being valid
        // once setenv or unsetenv runs.
        if (const char* h = std::getenv("HOME")) saved_ = h;
        if (GetParam()) {
            ::setenv("HOME", GetParam()->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }
    void TearDown() override {
        // An empty saved_ means HOME was not set at all, which differs from being set to an empty
        // string, so it is removed again.
        if (saved_) {
            ::setenv("HOME", saved_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }

private:
    std::optional<std::string> saved_;
};

// HOME is unset, empty, or not UTF-8: the bytes 0xff and 0xfe never occur in UTF-8 text. All three
// must lead to the same kHomeNotSet.
INSTANTIATE_TEST_SUITE_P(Home, WithoutUsableHome,
                         testing::Values(std::nullopt, std::optional<std::string>(""),
                                         std::optional<std::string>("/tmp/\xff\xfe-not-utf8")));

TEST_P(WithoutUsableHome, EveryHomeBasedOperationFails) {
    // The functions share one signature, so a table can run them alike. A new path function based
    // on HOME is covered only once it is added here.
    const std::function<Result<fs::path>()> operations[] = {
        home_dir,          product_root,   launch_agents_dir, network_dir,
        participants_root, wrap_keys_path, long_term_root,    first_participant_root,
    };
    for (const auto& operation : operations) {
        auto result = operation();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), kHomeNotSet);
    }
    auto listed = list_participant_roots();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), kHomeNotSet);
}

TEST(ListParticipantRoots, NoParticipantsRootYet) {
    test::ScopedHome home;
    // A missing folder is a normal state for the list, which is empty, but an error for
    // first_participant_root, which has no path to give.
    EXPECT_TRUE(list_participant_roots()->empty());
    EXPECT_EQ(first_participant_root().error(), kNoParticipants);

    // A file where the folder should be counts as no folder.
    fs::create_directories(*network_dir());
    test::write_file_or_fail(*participants_root(), "not a folder");
    EXPECT_TRUE(list_participant_roots()->empty());
    EXPECT_EQ(first_participant_root().error(), kNoParticipants);
}

TEST(ListParticipantRoots, FoldersInCreationOrderFilesIgnored) {
    test::ScopedHome home;
    const fs::path root = *participants_root();
    fs::create_directories(root);
    std::vector<fs::path> expected;
    // Version 7 ids made one after another sort in creation order, so this vector is already in
    // the order the listing must return.
    for (int i = 0; i < 3; ++i) expected.push_back(root / Uuid::now_v7()->to_string());
    // Made on disk in the opposite order, so directory order cannot be what sorts them.
    for (auto it = expected.rbegin(); it != expected.rend(); ++it) fs::create_directory(*it);
    EXPECT_EQ(*list_participant_roots(), expected);
    EXPECT_EQ(*first_participant_root(), expected.front());

    // Any folder counts, also through a link; files, links to files and dangling links do not.
    test::TempDir elsewhere;
    // The names are chosen to show mistakes: "0-" sorts before ids that start with "01", so a
    // wrongly counted entry would become the first participant, while "zz-" sorts after any
    // hexadecimal id.
    test::write_file_or_fail(root / "0-plain-file", "x");
    test::write_file_or_fail(elsewhere / "file", "x");
    fs::create_directory(root / "zz-not-a-uuid");
    fs::create_directory_symlink(elsewhere.path(), root / "zz-link-to-folder");
    fs::create_symlink(elsewhere / "file", root / "0-link-to-file");
    fs::create_symlink(elsewhere / "missing", root / "0-dangling");
    auto listed = *list_participant_roots();
    // The link is listed under its own path, not its target's, and "zz-l" sorts before "zz-n".
    expected.push_back(root / "zz-link-to-folder");
    expected.push_back(root / "zz-not-a-uuid");
    EXPECT_EQ(listed, expected);
}

TEST(ListParticipantRoots, FolderThatCannotBeOpenedGivesTheOsText) {
    test::ScopedHome home;
    fs::create_directories(*participants_root());
    // No descriptor left for opening the folder (permission bits do not stop the root user).
    const int lowest_free = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
    // soft one again afterwards.
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    // The limit is restored right after this call and before the assertions, because a failed
    // ASSERT would otherwise leave later tests without descriptors.
    auto listed = list_participant_roots();
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), "Too many open files");
}

TEST(IsConnectorInstallRoot, LooksOnlyAtTheTwoParentNames) {
    // The last name may be anything; the two names above it must be exactly "participants" and
    // "test", in that case. "/h/test/participants" fails because the names above its last one are
    // "test" and "h". A trailing slash does not shift the count.
    const std::pair<std::string_view, bool> cases[] = {
        {"/h/Library/Application Support/Zorvanmire/test/participants/019a", true},
        {"/anywhere/test/participants/not-a-uuid", true},
        {"test/participants/x", true},
        {"./test/participants/x", true},
        {"/h/test/participants/x/", true},
        {"/h/test/participants/missing-and-never-made", true},
        {"/h/Zorvanmire/platform/connector", false},
        {"/h/other/participants/x", false},
        {"/h/test/Participants/x", false},
        {"/h/test/participants", false},
        {"participants/x", false},  // fewer than two parents
        {"/participants/x", false},
        {"x", false},
        {"/", false},
        {"", false},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(is_connector_install_root(path), expected) << path;
}

TEST(BlobPath, ConfinedToTheBlobsFolder) {
    const fs::path persist = "/h/test/participants/x/persist";
    EXPECT_EQ(*blob_path(persist, "ab/cd"), fs::path("/h/test/participants/x/blobs/ab/cd"));
    // The result is not normalised, so "." stays in it. A name that merely contains dots, such as
    // "..." or "a..b", is an ordinary name.
    EXPECT_EQ(*blob_path(persist, "a/./b"), fs::path("/h/test/participants/x/blobs/a/./b"));
    EXPECT_EQ(*blob_path(persist, "..."), fs::path("/h/test/participants/x/blobs/..."));
    EXPECT_EQ(*blob_path(persist, "a..b"), fs::path("/h/test/participants/x/blobs/a..b"));
    // Any ".." component is refused, even in "a/../b", which would end up inside the folder again.
    // Absolute paths are refused because joining one to the blobs folder would replace the folder.
    for (std::string_view bad : {"/tmp/x", "a/../b", "..", "../x", "a/..", "//x"}) {
        auto result = blob_path(persist, bad);
        ASSERT_FALSE(result) << bad;
        EXPECT_EQ(result.error(), kBlobPathNotRelative);
    }
}

TEST(BlobsRoot, SiblingOfThePersistRoot) {
    // Taking parent_path alone would not do: for "/h/x/persist/" it gives "/h/x/persist", and for
    // "/h/x/./persist" it keeps the dot. The comparison goes by path components, so a leftover "."
    // would fail.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/h/x/persist", "/h/x/blobs"},
        {"/h/x/persist/", "/h/x/blobs"},
        {"/h/x/./persist", "/h/x/blobs"},
        {"rel/persist", "rel/blobs"},
        {"persist", "blobs"},  // its parent is the empty path
        {"/persist", "/blobs"},
        {"/", "/blobs"},  // no parent
        {"", "blobs"},
    };
    for (const auto& [persist, blobs] : cases) EXPECT_EQ(blobs_root(persist), fs::path(blobs)) << persist;
}

}  // namespace
}  // namespace zvm::install
