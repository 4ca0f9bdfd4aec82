/*
 * Checks how a uniquely named private folder is made, filled through its open descriptor and
 * removed again. create_fresh_directory returns a path together with a descriptor; the *_at calls
 * take the descriptor and a name, and the tests look at the outcome through the path. The
 * remaining tests plant links and a FIFO to show that neither filling nor removing a tree reaches
 * anything outside it.
 */
#include "base/fresh_directory.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/fileio.hpp"
#include "support/temp_dir.hpp"
#include "support/umask.hpp"

namespace zvm::base {
namespace {

namespace fs = std::filesystem;
using test::mode_of;
using test::read_file_or_fail;
using test::TempDir;
using test::write_file_or_fail;

class FreshDirectoryUnderMask : public test::UnderMask {};

// Mask 0000 exposes modes requested too widely; 0077 clears every bit for group and others.
INSTANTIATE_TEST_SUITE_P(Masks, FreshDirectoryUnderMask, testing::Values(0000, 0077));

TEST_P(FreshDirectoryUnderMask, EntriesHaveTheirModesWhateverTheMask) {
    const auto fresh = create_fresh_directory(dir_.path(), ".incoming-x");
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_EQ(fresh->path.parent_path(), dir_.path());
    const std::string name = fresh->path.filename();
    EXPECT_TRUE(name.starts_with(".incoming-x.")) << name;
    // The prefix with its dot is 12 characters and the unique part 16, so the name has 28.
    EXPECT_EQ(name.size(), std::string(".incoming-x.").size() + 16) << name;
    EXPECT_EQ(mode_of(fresh->path), 0700u);

    ASSERT_TRUE(create_file_at(fresh->fd.get(), "file", 0600));
    ASSERT_TRUE(create_directory_at(fresh->fd.get(), "folder", 0700));
    // Made through the descriptor but examined by path, which also shows that both lead to the
    // same folder.
    EXPECT_EQ(mode_of(fresh->path / "file"), 0600u);
    EXPECT_EQ(mode_of(fresh->path / "folder"), 0700u);

    // The first folder still exists, so the same prefix must yield another name.
    const auto other = create_fresh_directory(dir_.path(), ".incoming-x");
    ASSERT_TRUE(other);
    EXPECT_NE(other->path, fresh->path);
}

// Entries planted in a folder being filled: creating a file or folder of that name fails rather
// than writing through, and opening a planted link as a folder is refused.
TEST(FreshDirectory, PlantedEntriesFailTheCreation) {
    TempDir dir;
    ASSERT_TRUE(create_private_dirs(dir / "outside"));
    write_file_or_fail(dir / "outside" / "authorized_keys", "mine");
    const auto fresh = create_fresh_directory(dir.path(), "stage");
    ASSERT_TRUE(fresh);
    fs::create_symlink(dir / "outside" / "authorized_keys", fresh->path / "file");
    // The target is a real folder, so following the link would succeed; the refusals below show
    // that the link itself was judged.
    fs::create_symlink(dir / "outside", fresh->path / "index");

    const auto file = create_file_at(fresh->fd.get(), "file", 0600);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), "File exists");
    const auto folder = create_directory_at(fresh->fd.get(), "index", 0700);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), "File exists");
    const auto opened = open_directory_at(fresh->fd.get(), "index");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "Not a directory");
    EXPECT_EQ(read_file_or_fail(dir / "outside" / "authorized_keys"), "mine");
}

// Removal takes links away, never what they point to.
TEST(FreshDirectory, RemoveTreeNeverFollowsALink) {
    TempDir dir;
    ASSERT_TRUE(create_private_dirs(dir / "outside" / "deep"));
    write_file_or_fail(dir / "outside" / "deep" / "kept", "kept");
    ASSERT_TRUE(create_private_dirs(dir / "tree" / "a" / "b"));
    write_file_or_fail(dir / "tree" / "a" / "b" / "file", "x");
    // One link sits inside the tree and the other is itself the path to remove, as a remover may
    // treat its starting point differently.
    fs::create_symlink(dir / "outside", dir / "tree" / "a" / "link");
    fs::create_symlink(dir / "outside", dir / "tree-link");
    ASSERT_EQ(::mkfifo((dir / "tree" / "fifo").c_str(), 0600), 0);

    ASSERT_TRUE(remove_tree(dir / "tree-link"));
    ASSERT_TRUE(remove_tree(dir / "tree"));
    EXPECT_FALSE(entry_exists(dir / "tree"));
    EXPECT_FALSE(entry_exists(dir / "tree-link"));
    EXPECT_EQ(read_file_or_fail(dir / "outside" / "deep" / "kept"), "kept");
    // Removing what is absent succeeds, so cleanup can be repeated.
    EXPECT_TRUE(remove_tree(dir / "tree"));              // already gone
    EXPECT_TRUE(remove_tree(dir / "missing" / "tree"));  // so is its folder
}

}  // namespace
}  // namespace zvm::base
