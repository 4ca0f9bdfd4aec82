#include "base/temporary_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/bytes.hpp"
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

class TemporaryFileUnderMask : public test::UnderMask {};

INSTANTIATE_TEST_SUITE_P(Masks, TemporaryFileUnderMask, testing::Values(0000, 0077));

TEST_P(TemporaryFileUnderMask, TheModeIsTheOneAskedFor) {
    for (const mode_t mode : {0600u, 0644u, 0755u}) {
        const fs::path file = dir_ / ("record-" + std::to_string(mode));
        ASSERT_TRUE(write_file_atomic(file, "text", mode));
        EXPECT_EQ(mode_of(file), mode);
        EXPECT_EQ(read_file_or_fail(file), "text");
    }
    write_file_or_fail(dir_ / "program", "bytes");
    ASSERT_EQ(::chmod((dir_ / "program").c_str(), 0600), 0);
    ASSERT_TRUE(copy_file_atomic(dir_ / "program", dir_ / "copy", 0755));
    EXPECT_EQ(mode_of(dir_ / "copy"), 0755u);
    EXPECT_EQ(read_file_or_fail(dir_ / "copy"), "bytes");
}

// What another process may have put where a writer writes: links at the file's own name and at
// every name a temporary file used to have, a FIFO, a link to a device. The write succeeds, the
// entry at the file's name is replaced, and the files the links point to are unchanged.
TEST(TemporaryFile, PlantedEntriesAreReplacedNeverFollowed) {
    TempDir dir;
    write_file_or_fail(dir / "outside", "untouched");
    ASSERT_TRUE(create_private_dirs(dir / "in"));
    const fs::path target = dir / "in" / "blob-land-error.txt";
    fs::create_symlink(dir / "outside", target);
    fs::create_symlink(dir / "outside", dir / "in" / "blob-land-error.txt.tmp");
    ASSERT_TRUE(write_file_atomic(target, "peer text", 0600));
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(read_file_or_fail(target), "peer text");
    EXPECT_EQ(read_file_or_fail(dir / "outside"), "untouched");

    ASSERT_EQ(::mkfifo((dir / "in" / "fifo").c_str(), 0600), 0);
    ASSERT_TRUE(write_file_atomic(dir / "in" / "fifo", "x", 0600));
    EXPECT_EQ(read_file_or_fail(dir / "in" / "fifo"), "x");
    fs::create_symlink("/dev/zero", dir / "in" / "zero");
    ASSERT_TRUE(copy_file_atomic(dir / "outside", dir / "in" / "zero", 0644));
    EXPECT_EQ(read_file_or_fail(dir / "in" / "zero"), "untouched");
}

TEST(TemporaryFile, NamesAreUnpredictableAndUnusedOnesAreRemoved) {
    TempDir dir;
    std::vector<fs::path> paths;
    {
        auto first = TemporaryFile::create(dir.path(), "name", 0600);
        auto second = TemporaryFile::create(dir.path(), "name", 0600);
        ASSERT_TRUE(first && second);
        EXPECT_NE(first->path(), second->path());
        for (const auto* file : {&*first, &*second}) {
            const std::string name = file->path().filename();
            EXPECT_EQ(name.size(), std::string("name.0123456789abcdef.tmp").size()) << name;
            EXPECT_TRUE(name.starts_with("name.") && name.ends_with(".tmp")) << name;
            EXPECT_TRUE(fs::is_regular_file(file->path()));
        }
        ASSERT_TRUE(first->write(byte_view("kept")));
        const auto kept = first->keep();
        ASSERT_TRUE(kept);
        paths.push_back(*kept);
    }
    // The kept one stays, the dropped one is gone.
    EXPECT_EQ(list_directory(dir.path()).value(), std::vector<std::string>{paths.front().filename()});
    EXPECT_EQ(read_file_or_fail(paths.front()), "kept");

    // A commit that fails (the destination is a folder) takes its temporary file with it.
    ASSERT_TRUE(create_private_dirs(dir / "folder" / "inner"));
    const auto failed = write_file_atomic(dir / "folder", "x", 0600);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Is a directory");
    EXPECT_EQ(list_directory(dir.path()).value().size(), 2u);
    const auto missing = write_file_atomic(dir / "absent" / "f", "x", 0600);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
}

}  // namespace
}  // namespace zvm::base
