/*
 * Exercises the file helpers on a real file system: each test changes the disk, then reads back
 * contents, permission bits, folder listings or stamps. Tests on FileioUnderMask run once per
 * umask value, because the modes they expect must not depend on it; the others work in a TempDir
 * of their own. Helpers hand back a result that holds either a value or an error, and failures are
 * compared by the operating system's wording. Many tests write, loosen a mode or plant a link,
 * then write again, so the order of steps within a test matters.
 */
#include "base/fileio.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/file_size_limit.hpp"
#include "support/proc.hpp"
#include "support/temp_dir.hpp"
#include "support/umask.hpp"

namespace zvm::base {
namespace {

namespace fs = std::filesystem;
using test::mode_of;
using test::read_file_or_fail;
using test::TempDir;
using test::write_file_or_fail;

// Adds nothing to its base; it gives the suite the name that both TEST_P and the instantiation
// need.
class FileioUnderMask : public test::UnderMask {};

// Mask 0000 lets every requested bit through, so a mode asked for too widely shows. The others
// take bits away: a folder made with 0777 ends as 0755 under 0022, 0700 under 0077 and 0707 under
// 0070.
INSTANTIATE_TEST_SUITE_P(Masks, FileioUnderMask, testing::Values(0000, 0022, 0077, 0070));

TEST_P(FileioUnderMask, CreatePrivateDirsSetsTheLeafTo0700) {
    // None of the three levels exists yet, so one call has to make them all.
    const fs::path leaf = dir_ / "a" / "b" / "c";
    ASSERT_TRUE(create_private_dirs(leaf));
    EXPECT_TRUE(fs::is_directory(leaf));
    EXPECT_EQ(mode_of(leaf), 0700u);
    // Ancestors it had to make are private too, whatever the mask allows.
    EXPECT_EQ(mode_of(dir_ / "a"), 0700u);
    EXPECT_EQ(mode_of(dir_ / "a" / "b"), 0700u);

    // chmod ignores the umask, so the folder really is 0755 before the second call.
    ASSERT_EQ(::chmod(leaf.c_str(), 0755), 0);
    ASSERT_TRUE(create_private_dirs(leaf));  // an existing folder is tightened again
    EXPECT_EQ(mode_of(leaf), 0700u);
    // With a trailing separator the last path component is empty; the folder that must end up
    // private is still y.
    ASSERT_TRUE(create_private_dirs(dir_ / "x/y/"));  // trailing separator
    EXPECT_EQ(mode_of(dir_ / "x" / "y"), 0700u);
}

TEST_P(FileioUnderMask, WritePrivateCreatesReplacesAndTightens) {
    // The folder "persist" does not exist, so the write has to make it, and make it private,
    // before the file.
    const fs::path file = dir_ / "persist" / "identity.json";
    ASSERT_TRUE(write_private(file, std::string_view("first version, longer")));
    EXPECT_EQ(read_file_or_fail(file), "first version, longer");
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(file.parent_path()), 0700u);

    // Loosening an existing file shows that the mode is set on each write and not just when the
    // file is created.
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    ASSERT_TRUE(write_private(file, std::string_view("second")));
    EXPECT_EQ(read_file_or_fail(file), "second");  // truncated, not overwritten in place
    EXPECT_EQ(mode_of(file), 0600u);

    // Empty content is a valid write: it leaves an existing file with no bytes rather than failing
    // or keeping "second".
    ASSERT_TRUE(write_private(file, std::string_view("")));
    EXPECT_EQ(read_file_or_fail(file), "");
}

TEST_P(FileioUnderMask, WriteAtomicPrivateReplacesWithoutLeavingTheTemporary) {
    const fs::path file = dir_ / "test" / "participant-wrap-keys.v1.json";
    ASSERT_TRUE(write_atomic_private(file, std::string_view("one")));
    // The second call finds the file already there, so it covers replacement where the first
    // covered creation.
    ASSERT_TRUE(write_atomic_private(file, std::string_view("two")));
    EXPECT_EQ(read_file_or_fail(file), "two");
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(file.parent_path()), 0700u);
    // Comparing the whole listing catches a leftover temporary under whatever name it was given.
    EXPECT_EQ(list_directory(file.parent_path()).value(), std::vector<std::string>{file.filename()});
}

TEST_P(FileioUnderMask, ReplaceFileAtomicKeepsTheFileAndFolderModes) {
    const fs::path folder = dir_ / "dist";
    ASSERT_TRUE(fs::create_directory(folder));
    // Set by chmod because create_directory is subject to the mask: under 0077 the folder would
    // start as 0700 and the check for 0755 could not hold.
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    // Under mask 0077 a replacement created with 0644 would come out as 0600, so the old file's
    // mode has to be carried over explicitly. The 0600 round catches the opposite mistake, a
    // replacement wider than the original.
    for (const mode_t mode : {0644u, 0600u, 0640u}) {
        const fs::path file = folder / "manifest.json";
        // Longer than its replacement, so bytes left over from the old content would show after
        // "second".
        write_file_or_fail(file, "a much longer first version");
        ASSERT_EQ(::chmod(file.c_str(), mode), 0);
        ASSERT_TRUE(replace_file_atomic(file, "second"));
        EXPECT_EQ(read_file_or_fail(file), "second");
        EXPECT_EQ(mode_of(file), mode);
        EXPECT_EQ(mode_of(folder), 0755u);
        EXPECT_EQ(list_directory(folder).value(), std::vector<std::string>{"manifest.json"});
    }
}

TEST(Fileio, ReplaceFileAtomicNeedsTheFileAndLeavesItWhenItCannotWrite) {
    TempDir dir;
    // Unlike the private writers, this one does not create the file: with no original there is no
    // mode to keep, and the call must fail without leaving anything at the path.
    const auto missing = replace_file_atomic(dir / "absent.json", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
    EXPECT_FALSE(fs::exists(dir / "absent.json"));

    // A link planted at the name a temporary file once had is neither written through nor in the way.
    write_file_or_fail(dir / "manifest.json", "original");
    write_file_or_fail(dir / "elsewhere", "untouched");
    // The link leads to a file with known content, so a write that went through it would change
    // "elsewhere".
    fs::create_symlink(dir / "elsewhere", dir / "manifest.json.tmp");
    ASSERT_TRUE(replace_file_atomic(dir / "manifest.json", "new"));
    EXPECT_EQ(read_file_or_fail(dir / "manifest.json"), "new");
    EXPECT_EQ(read_file_or_fail(dir / "elsewhere"), "untouched");
}

// Links and special files planted where the writers write: nothing outside the folder changes, and
// each write either replaces the link (atomic writers) or fails with the operating system's text.
TEST(Fileio, PlantedLinksAreNeverWrittenThrough) {
    TempDir dir;
    const fs::path outside = dir / "outside";
    write_file_or_fail(outside, "untouched");
    ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);
    // Content and mode are both compared at the end, since a chmod through a link would loosen or
    // tighten the target without touching its bytes.
    const unsigned outside_mode = mode_of(outside);
    ASSERT_TRUE(create_private_dirs(dir / "in"));
    // One link for each writer's target, plus one at a possible temporary name next to "atomic".
    for (const char* name : {"atomic", "atomic.tmp", "private", "log"})
        fs::create_symlink(outside, dir / "in" / name);

    ASSERT_TRUE(write_atomic_private(dir / "in" / "atomic", std::string_view("new")));
    // Replacing by rename swaps the folder entry itself, so the link is gone and a regular file
    // stands in its place.
    EXPECT_FALSE(fs::is_symlink(dir / "in" / "atomic"));
    EXPECT_EQ(read_file_or_fail(dir / "in" / "atomic"), "new");

    // This writer opens the target itself instead of renaming over it, so it has to refuse a link.
    // The expected text is that of ELOOP, which open gives for a link under O_NOFOLLOW.
    const auto private_write = write_private(dir / "in" / "private", std::string_view("new"));
    ASSERT_FALSE(private_write);
    EXPECT_EQ(private_write.error(), "Too many levels of symbolic links");
    const auto appended = append_private_line(dir / "in" / "log", "line");
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error(), "Too many levels of symbolic links");
    EXPECT_EQ(read_file_or_fail(outside), "untouched");
    EXPECT_EQ(mode_of(outside), outside_mode);

    // A FIFO where a private file is written fails at once instead of blocking.
    ASSERT_EQ(::mkfifo((dir / "in" / "fifo").c_str(), 0600), 0);
    // Opening a FIFO for writing normally waits for a reader. With O_NONBLOCK and no reader it
    // fails with ENXIO, whose text is expected here; a blocking open would hang the test.
    const auto fifo = write_private(dir / "in" / "fifo", std::string_view("x"));
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error(), "No such device or address");
}

TEST_P(FileioUnderMask, CreateDirsGivesEveryFolderItMakesTheModeAndLeavesTheOthers) {
    ASSERT_TRUE(fs::create_directory(dir_ / "kept"));
    // An unusual mode, different from both requested ones, so any change to the folder that was
    // already there shows.
    ASSERT_EQ(::chmod((dir_ / "kept").c_str(), 0711), 0);
    for (const mode_t mode : {0755u, 0700u}) {
        // The name is the mode in decimal, "493" for 0755 and "448" for 0700, so each round starts
        // with a fresh tree.
        const fs::path top = dir_ / "kept" / std::to_string(mode);
        ASSERT_TRUE(create_dirs(top / "b" / "c", mode));
        EXPECT_EQ(mode_of(top), mode);
        EXPECT_EQ(mode_of(top / "b"), mode);
        EXPECT_EQ(mode_of(top / "b" / "c"), mode);
    }
    EXPECT_EQ(mode_of(dir_ / "kept"), 0711u);

    // create_private_dirs: the ancestors it makes are private too.
    ASSERT_TRUE(create_private_dirs(dir_ / "p" / "q" / "r"));
    EXPECT_EQ(mode_of(dir_ / "p"), 0700u);
    EXPECT_EQ(mode_of(dir_ / "p" / "q"), 0700u);
}

TEST_P(FileioUnderMask, AppendPrivateLineAddsWholeLines) {
    const fs::path file = dir_ / "ltr" / "current" / "2026-03-09-00001.jsonl";
    ASSERT_TRUE(append_private_line(file, "{\"sequence\":1}"));
    ASSERT_TRUE(append_private_line(file, "{\"sequence\":2}"));
    // An empty line still adds its newline, which accounts for the second "\n" at the end of the
    // expected text.
    ASSERT_TRUE(append_private_line(file, ""));
    EXPECT_EQ(read_file_or_fail(file), "{\"sequence\":1}\n{\"sequence\":2}\n\n");
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(file.parent_path()), 0700u);

    // The append that follows has to tighten a file that already exists, not just one it creates.
    ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
    ASSERT_TRUE(append_private_line(file, "x"));
    EXPECT_EQ(mode_of(file), 0600u);
}

TEST(Fileio, LargeWritesArriveWhole) {
    TempDir dir;
    // Five mebibytes and seven bytes: large enough that one write call may not take it all, and no
    // multiple of a usual buffer size, so a short last piece is covered.
    std::string big(5 * 1024 * 1024 + 7, '\0');
    // The pattern repeats every 251 bytes, which is prime, so a block of 4096 bytes lost, doubled
    // or out of place shifts it and shows. It also contains zero bytes and newlines, which must
    // pass through unchanged.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
    ASSERT_TRUE(write_private(dir / "big", big));
    EXPECT_EQ(*read_file(dir / "big"), big);
    ASSERT_TRUE(append_private_line(dir / "big", big));
    // Two copies and the one newline of the append: 2 * 5242887 + 1 = 10485775 bytes.
    EXPECT_EQ(read_file(dir / "big")->size(), 2 * big.size() + 1);
}

TEST(Fileio, AnAppendThatRunsOutOfRoomLeavesTheFileAsItWas) {
    TempDir dir;
    const fs::path file = dir / "log";
    ASSERT_TRUE(append_private_line(file, "first"));
    {
        // The file holds "first\n", 6 bytes, so 4 bytes of the next line fit below the limit of
        // 10. The append must take those 4 back, or a later line would be joined to a fragment.
        test::FileSizeLimit limit(10);  // part of the next line fits, the rest does not
        auto appended = append_private_line(file, "a line longer than the room that is left");
        ASSERT_FALSE(appended);
        EXPECT_EQ(appended.error(), "File too large");
    }
    EXPECT_EQ(read_file_or_fail(file), "first\n");
}

TEST(Fileio, StampsChangeWithEveryWriteAndNameTheFile) {
    TempDir dir;
    const fs::path file = dir / "log";
    // The writer returns the stamp of the file as it left it, so a caller can remember it without
    // a second lookup that might see someone else's change.
    const FileStamp first = *append_private_line(file, "one");
    EXPECT_EQ(*file_stamp(file), first);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(first.device, static_cast<std::uint64_t>(st.st_dev));
    EXPECT_EQ(first.inode, static_cast<std::uint64_t>(st.st_ino));
    // "one" and its newline make 4 bytes; the second append brings it to 8.
    EXPECT_EQ(first.size, 4u);

    const FileStamp second = *append_private_line(file, "two");
    EXPECT_EQ(second.size, 8u);
    // An append extends the same file, so only the inode stays fixed while the size grows.
    EXPECT_EQ(second.inode, first.inode);
    EXPECT_EQ(*file_stamp(file), second);

    // Cutting at 4 removes exactly the line "two\n" and returns the stamp that holds afterwards.
    const FileStamp cut = *truncate_file(file, 4);
    EXPECT_EQ(cut.size, 4u);
    EXPECT_EQ(*file_stamp(file), cut);
    EXPECT_EQ(read_file_or_fail(file), "one\n");

    // Another file moved into its place has another stamp, whatever its size and contents.
    write_file_or_fail(dir / "other", "one\n");
    // Both files exist until the rename, so their inode numbers differ even though both hold the
    // same 4 bytes.
    fs::rename(dir / "other", file);
    EXPECT_NE(file_stamp(file)->inode, cut.inode);

    EXPECT_EQ(file_stamp(dir / "missing").error(), "No such file or directory");
    EXPECT_EQ(truncate_file(dir / "missing", 0).error(), "No such file or directory");
}

// Sets the modification time of `path` to `ns` nanoseconds since the epoch.
void set_modified_ns(const fs::path& path, std::int64_t ns) {
    // UTIME_OMIT leaves the access time alone. The time is split into seconds and a remainder,
    // 1'500'000'007 becoming 1 s and 500'000'007 ns; `ns` must not be negative, or the remainder
    // would be an invalid nanosecond field.
    const timespec times[2] = {{0, UTIME_OMIT}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(Fileio, AStampIsSettledOnceALaterChangeMustShowInIt) {
    TempDir dir;
    const fs::path folder = dir / "folder";
    ASSERT_TRUE(create_private_dirs(folder));
    constexpr std::int64_t kSecond = 1'000'000'000;
    // Read once and passed to every check, so the verdicts do not shift while the test runs.
    const std::int64_t now = file_clock_now_ns();
    ASSERT_GT(now, 0);
    struct Case {
        std::int64_t modified;
        bool settled;
    };
    // A time is settled when it lies before the clock; a time in whole seconds needs a wider
    // margin. With now at 100.7 s the last three rows are 99 s, 97 s and 105 s: not settled,
    // settled, not settled.
    const Case cases[] = {
        {now - 500'000'000 - 7, true},           // half a second ago, to the nanosecond
        {now - 1, true},                         // the tick before
        {now, false},                            // this tick: a change now keeps the time
        {now + kSecond + 3, false},              // ahead of the clock
        {(now / kSecond - 1) * kSecond, false},  // whole seconds, a second ago: maybe a coarse file system
        {(now / kSecond - 3) * kSecond, true},   // whole seconds, long enough ago
        {(now / kSecond + 5) * kSecond, false},  // whole seconds, ahead
    };
    for (const Case& c : cases) {
        set_modified_ns(folder, c.modified);
        const FileStamp stamp = *file_stamp(folder);
        // Confirms that the file system kept the time to the nanosecond; otherwise the next check
        // would judge another value than the row's.
        EXPECT_EQ(stamp.modified_ns, c.modified);
        EXPECT_EQ(stamp_settled(stamp, now), c.settled) << c.modified - now;
    }

    // A new entry changes the folder's stamp; a write to a file in it does not.
    set_modified_ns(folder, now - kSecond / 2);
    const FileStamp before = *file_stamp(folder);
    ASSERT_TRUE(append_private_line(folder / "file", "one"));
    const FileStamp created = *file_stamp(folder);
    EXPECT_NE(created, before);
    ASSERT_TRUE(append_private_line(folder / "file", "two"));
    // The second append finds the entry in place and changes only the file, so watching a folder's
    // stamp does not reveal growing files.
    EXPECT_EQ(*file_stamp(folder), created);
    set_modified_ns(folder, now - kSecond / 2);
    const FileStamp written = *file_stamp(folder);
    // A rename within the folder rewrites its entries, so it shows although the number of files
    // stays the same.
    fs::rename(folder / "file", folder / "renamed");
    EXPECT_NE(*file_stamp(folder), written);
}

TEST(Fileio, ReadFileIntoKeepsItsBufferForTheNextFile) {
    TempDir dir;
    std::string big(300 * 1024 + 3, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 253);
    write_file_or_fail(dir / "big", big);
    write_file_or_fail(dir / "small", "small");
    std::string buffer;
    // The returned stamp describes the file that was read, so contents and stamp can be kept
    // together.
    EXPECT_EQ(*read_file_into(dir / "big", buffer), *file_stamp(dir / "big"));
    EXPECT_EQ(buffer, big);
    const std::size_t capacity = buffer.capacity();
    // The short file must replace the long content entirely, yet leave the memory allocated for it
    // in the buffer.
    ASSERT_TRUE(read_file_into(dir / "small", buffer));
    EXPECT_EQ(buffer, "small");
    EXPECT_GE(buffer.capacity(), capacity);
    if (zvm::test::has_proc()) {  // a file whose size is unknown up front
        ASSERT_TRUE(read_file_into("/proc/self/status", buffer));
        EXPECT_EQ(buffer.substr(0, 5), "Name:");
    }
    EXPECT_EQ(read_file_into(dir / "missing", buffer).error(), "No such file or directory");
}

TEST(Fileio, FailuresReportTheOperatingSystemText) {
    TempDir dir;
    write_file_or_fail(dir / "plain", "not a folder");
    ASSERT_TRUE(create_private_dirs(dir / "folder"));
    ASSERT_TRUE(create_private_dirs(dir / "full" / "entry"));

    // The append returns a stamp on success, the other calls nothing. Dropping the value lets them
    // all share one table type.
    const auto without_value = [](const auto& result) -> Result<void> {
        if (!result) return fail(result.error());
        return {};
    };
    // The calls run in order while the table is built, so their effects on the disk are complete
    // before the loop checks the first result. "full" holds an entry, so the atomic writer fails
    // only at the final rename, after its temporary was written.
    const std::pair<Result<void>, std::string_view> cases[] = {
        {create_private_dirs(dir / "plain"), "File exists"},
        {create_private_dirs(dir / "plain" / "sub"), "Not a directory"},
        {write_private(dir / "plain" / "f", std::string_view("x")), "File exists"},  // its folder is a file
        {write_private(dir / "folder", std::string_view("x")), "Is a directory"},
        {without_value(append_private_line(dir / "folder", "x")), "Is a directory"},
        {write_atomic_private(dir / "plain" / "f", std::string_view("x")), "File exists"},
        {write_atomic_private(dir / "full", std::string_view("x")), "Is a directory"},
        {set_dir_private(dir / "missing"), "No such file or directory"},
        {sync_directory(dir / "plain"), "Not a directory"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        ASSERT_FALSE(cases[i].first) << i;
        EXPECT_EQ(cases[i].first.error(), cases[i].second) << i;
    }
    // The failed renames took their temporaries with them.
    const std::vector<std::string> left = list_directory(dir.path()).value();
    for (const std::string& name : left) EXPECT_FALSE(name.ends_with(".tmp")) << name;

    auto missing = read_file(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
    auto folder = read_file(dir / "folder");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), "Is a directory");
}

TEST(Fileio, SyncDirectoryTakesAnEmptyPathAsTheCurrentFolder) {
    TempDir dir;
    EXPECT_TRUE(sync_directory(dir.path()));
    // The parent_path of a bare file name such as "log" is empty, and opening "" would fail, so
    // the helper has to read it as the current folder.
    const auto current = sync_directory("");
    EXPECT_TRUE(current) << current.error();
}

TEST(Fileio, ReadFileReadsWhatIsThere) {
    TempDir dir;
    write_file_or_fail(dir / "empty", "");
    EXPECT_EQ(*read_file(dir / "empty"), "");
    // The explicit length keeps all four bytes; without it the text would end at the zero byte and
    // hold just "a".
    write_file_or_fail(dir / "bytes", std::string_view("a\0b\xff", 4));
    EXPECT_EQ(*read_file(dir / "bytes"), std::string_view("a\0b\xff", 4));
    if (zvm::test::has_proc()) {  // a file whose size is unknown up front
        EXPECT_EQ(read_file("/proc/self/status")->substr(0, 5), "Name:");
    }
}

// The three existence checks differ only in how they treat links and kinds of entry.
TEST(Fileio, ExistenceChecksFollowLinksOrNot) {
    TempDir dir;
    write_file_or_fail(dir / "file", "x");
    fs::create_directory(dir / "folder");
    // A relative target is resolved from the folder the link is in, so these work whatever the
    // current directory is.
    fs::create_symlink("file", dir / "to-file");
    fs::create_symlink("folder", dir / "to-folder");
    fs::create_symlink("missing", dir / "dangling");
    write_file_or_fail(dir / "plain", "x");

    struct Case {
        fs::path path;
        bool regular, exists, entry;
    };
    // Only the dangling link separates the last two columns: following it finds nothing, but the
    // entry itself is there. Failing to examine a path, as below a plain file, counts as false in
    // all three.
    const Case cases[] = {
        {dir / "file", true, true, true},
        {dir / "folder", false, true, true},
        {dir / "to-file", true, true, true},
        {dir / "to-folder", false, true, true},
        {dir / "dangling", false, false, true},
        {dir / "missing", false, false, false},
        {dir / "plain" / "below", false, false, false},  // cannot be examined
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_regular_file_at(c.path), c.regular) << c.path;
        EXPECT_EQ(path_exists(c.path), c.exists) << c.path;
        EXPECT_EQ(entry_exists(c.path), c.entry) << c.path;
    }
}

TEST(Fileio, ListDirectoryNamesEveryEntryOnce) {
    TempDir dir;
    write_file_or_fail(dir / "a.jsonl", "");
    fs::create_directory(dir / "sub");
    fs::create_symlink("missing", dir / "dangling");
    auto names = list_directory(dir.path());
    ASSERT_TRUE(names) << names.error();
    // The system returns entries in no fixed order, so they are sorted before comparing.
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, (std::vector<std::string>{"a.jsonl", "dangling", "sub"}));
    // An empty result also shows that "." and ".." are left out.
    EXPECT_TRUE(list_directory(dir / "sub")->empty());

    // A folder that cannot be listed is an error, distinct from an empty list.
    auto missing = list_directory(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
    auto file = list_directory(dir / "a.jsonl");
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), "Not a directory");
}

}  // namespace
}  // namespace zvm::base
