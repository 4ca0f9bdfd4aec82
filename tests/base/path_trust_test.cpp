/*
 * Pins first_entry_open_to_others, which checks the entries along a path and gives the first one
 * another user could change, nullopt if there is none, or an error. The tests build small trees in
 * a temporary folder, then vary modes, links and owners and compare the entry named.
 */
#include "base/path_trust.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace zvm::base {
namespace {

namespace fs = std::filesystem;

// Nobody's user id: a user that is neither this one nor root.
constexpr uid_t kNobody = 65534;

// A failed check also comes back as nullopt, the same value as "nothing open"; the EXPECT_TRUE is
// what still makes the test fail then.
std::optional<fs::path> open_entry(const fs::path& path) {
    auto open = first_entry_open_to_others(path);
    EXPECT_TRUE(open) << open.error();
    return open.value_or(std::nullopt);
}

TEST(PathTrust, TheFirstEntryAnotherUserCouldChangeIsNamed) {
    // base/ is 0700 under the temporary folder (root's, sticky): open to nobody as it is.
    test::TempDir dir;
    const fs::path base = dir / "src";
    fs::create_directories(base / "target/release");
    test::write_file_or_fail(base / "target/release/program", "x");
    // Modes are set explicitly because the umask shapes those of new folders: with 002 they would
    // be group-writable, and the starting tree would already count as open.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
    for (const char* entry : {"src", "src/target", "src/target/release"})
        ASSERT_EQ(::chmod((dir / entry).c_str(), 0755), 0);
    EXPECT_EQ(open_entry(base / "target/release/program"), std::nullopt);
    EXPECT_EQ(open_entry(base.string() + "/"), std::nullopt);

    struct Case {
        const char* name;
        fs::path changed;
        mode_t mode;
    };
    const Case cases[] = {
        {"writable by everyone", base, 0777},
        {"writable by the group", base, 0775},
        {"a folder above it", dir.path(), 0777},
        {"a folder below it", base / "target", 0757},
        {"the program itself", base / "target/release/program", 0666},
        {"sticky but not root's own", base, 01777},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct stat before {};
        ASSERT_EQ(::stat(c.changed.c_str(), &before), 0);
        ASSERT_EQ(::chmod(c.changed.c_str(), c.mode), 0);
        // Root's own sticky folders (/tmp) are the exception; a sticky folder of ours is not root's
        // unless the test runs as root.
        const bool exempt = c.mode == 01777 && ::getuid() == 0;
        // The entry named is the changed one, not the path asked about, even when it lies several
        // levels above the program.
        EXPECT_EQ(open_entry(base / "target/release/program"),
                  exempt ? std::nullopt : std::optional<fs::path>(c.changed));
        // Each row must start from the closed tree, or an earlier change would be named instead.
        // The mask drops the file type bits of st_mode: 040755 becomes 0755.
        ASSERT_EQ(::chmod(c.changed.c_str(), before.st_mode & 07777), 0);
    }
}

TEST(PathTrust, ALinkIsAsSafeAsItsFolderAndItsTarget) {
    test::TempDir dir;
    fs::create_directories(dir / "private/real");
    fs::create_directories(dir / "open");
    ASSERT_EQ(::chmod((dir / "private").c_str(), 0700), 0);
    ASSERT_EQ(::chmod((dir / "private/real").c_str(), 0700), 0);
    ASSERT_EQ(::chmod((dir / "open").c_str(), 0777), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
    fs::create_directory_symlink(dir / "open", dir / "private/to-open");
    fs::create_directory_symlink(dir / "private/real", dir / "open/to-real");
    fs::create_directory_symlink(dir / "private/real", dir / "private/to-real");

    // Three cases: folder and target both closed, only the target open, only the folder open. In
    // the last one the link itself could be replaced, however closed its target is.
    EXPECT_EQ(open_entry(dir / "private/to-real"), std::nullopt);
    EXPECT_EQ(open_entry(dir / "private/to-open"), dir / "open");  // the target
    EXPECT_EQ(open_entry(dir / "open/to-real"), dir / "open");     // the link's folder
}

TEST(PathTrust, AnEntryOfAnotherUserIsOpenToThem) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
    test::TempDir dir;
    fs::create_directories(dir / "theirs/src");
    ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
    // An owner can change the mode at will, so ownership alone makes the folder open. Only theirs
    // changes hands, and giving it back to root below closes the same path again.
    ASSERT_EQ(::chown((dir / "theirs").c_str(), kNobody, kNobody), 0);
    EXPECT_EQ(open_entry(dir / "theirs/src"), dir / "theirs");
    ASSERT_EQ(::chown((dir / "theirs").c_str(), 0, 0), 0);
    EXPECT_EQ(open_entry(dir / "theirs/src"), std::nullopt);
}

TEST(PathTrust, AMissingEntryIsAnError) {
    test::TempDir dir;
    // A missing entry must not give nullopt, which would read as a path nobody else can change.
    const auto open = first_entry_open_to_others(dir / "missing");
    ASSERT_FALSE(open);
    EXPECT_EQ(open.error(), "No such file or directory");
}

}  // namespace
}  // namespace zvm::base
