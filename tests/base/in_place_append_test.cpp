#include "base/in_place_append.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace zvm::base {
namespace {

namespace fs = std::filesystem;
using test::read_file_or_fail;
using test::TempDir;
using test::write_file_or_fail;

constexpr std::string_view kPrefix = R"({"a": [1)";
constexpr std::string_view kTail = "]}";

std::uint64_t inode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_ino;
}

std::uint64_t size_of(const fs::path& path) {
    return fs::file_size(path);
}

InPlaceAppender open_at_close(const fs::path& path) {
    auto appender = InPlaceAppender::open(path, file_stamp(path).value(), kPrefix.size(), std::string(kTail));
    EXPECT_TRUE(appender) << appender.error();
    return std::move(*appender);
}

TEST(InPlaceAppend, InsertionsGiveTheWholeFilesBytes) {
    TempDir dir;
    const fs::path path = dir / "list.json";
    write_file_or_fail(path, std::string(kPrefix) + std::string(kTail));
    const std::uint64_t inode = inode_of(path);
    InPlaceAppender appender = open_at_close(path);
    for (const std::string_view inserted : {", 2", ", [3, 4]", ""}) {
        const auto stamp = appender.insert(inserted);
        ASSERT_TRUE(stamp) << stamp.error();
        EXPECT_EQ(*stamp, file_stamp(path).value());
    }
    EXPECT_EQ(read_file_or_fail(path), R"({"a": [1, 2, [3, 4]]})");
    EXPECT_EQ(inode_of(path), inode);  // written in place, not replaced
    // The undo record is left empty and private.
    struct stat st {};
    ASSERT_EQ(::lstat(undo_record_path(path).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(settle_in_place_append(path));
    EXPECT_EQ(read_file_or_fail(path), R"({"a": [1, 2, [3, 4]]})");
}

// An appender is opened only on the file whose bytes the caller knows, and never through a link.
TEST(InPlaceAppend, OpensOnlyTheFileItWasToldAbout) {
    TempDir dir;
    const fs::path path = dir / "list.json";
    const std::string whole = std::string(kPrefix) + std::string(kTail);
    write_file_or_fail(path, whole);
    const FileStamp stamp = file_stamp(path).value();

    FileStamp other_inode = stamp;
    ++other_inode.inode;
    auto changed = InPlaceAppender::open(path, other_inode, kPrefix.size(), std::string(kTail));
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error(), kFileChanged);
    auto wrong_tail = InPlaceAppender::open(path, stamp, kPrefix.size(), "]");
    ASSERT_FALSE(wrong_tail);
    EXPECT_EQ(wrong_tail.error(), kFileChanged);

    fs::create_symlink(path, dir / "link.json");
    auto through_link = InPlaceAppender::open(dir / "link.json", stamp, kPrefix.size(), std::string(kTail));
    ASSERT_FALSE(through_link);
    EXPECT_EQ(through_link.error(), "Too many levels of symbolic links");

    // A link planted at the record's name is not followed: the file it points to stays as it is.
    write_file_or_fail(dir / "elsewhere", "keep");
    fs::create_symlink(dir / "elsewhere", undo_record_path(path));
    auto planted = InPlaceAppender::open(path, stamp, kPrefix.size(), std::string(kTail));
    ASSERT_FALSE(planted);
    EXPECT_EQ(planted.error(), "Too many levels of symbolic links");
    EXPECT_EQ(read_file_or_fail(dir / "elsewhere"), "keep");
    EXPECT_EQ(read_file_or_fail(path), whole);
}

// Every state a crash can leave during an insertion of ", 22", and what settling makes of it: the
// file before the insertion or after it, byte for byte, and an empty record. Settling again changes
// nothing.
TEST(InPlaceAppend, SettlingLeavesTheFileBeforeOrAfterAnInsertion) {
    const std::string before = std::string(kPrefix) + std::string(kTail);
    const std::string after = std::string(kPrefix) + ", 22" + std::string(kTail);
    const std::string moved = std::string(", 22") + std::string(kTail);
    struct Crash {
        std::string name;
        std::string file;  // the file's bytes when the crash came
        bool record_whole = true;
        std::string settled;
    };
    std::vector<Crash> crashes = {
        {"record written, file untouched", before, true, before},
        {"insertion completed, record not emptied", after, true, after},
        {"record cut short, file untouched", before, false, before},
    };
    // The write over the tail stopped after `written` bytes; it never shortens the file.
    for (std::size_t written = 0; written < moved.size(); ++written) {
        std::string file = std::string(kPrefix) + moved.substr(0, written);
        if (written < kTail.size()) file += kTail.substr(written);
        crashes.push_back(
            {"insertion stopped after " + std::to_string(written) + " bytes", file, true, before});
    }
    for (const Crash& crash : crashes) {
        SCOPED_TRACE(crash.name);
        TempDir dir;
        const fs::path path = dir / "list.json";
        write_file_or_fail(path, crash.file);
        std::string record = undo_record_for(inode_of(path), kPrefix.size(), ", 22", kTail);
        if (!crash.record_whole) record.pop_back();
        write_file_or_fail(undo_record_path(path), record);

        for (int round = 0; round < 2; ++round) {
            const auto settled = settle_in_place_append(path);
            ASSERT_TRUE(settled) << settled.error();
            EXPECT_EQ(read_file_or_fail(path), crash.settled);
            EXPECT_EQ(size_of(undo_record_path(path)), 0u);
        }
    }
}

// A record that is not about the file now at the path changes nothing: the file was replaced since
// (another inode), or something other than a regular file was put at the record's name.
TEST(InPlaceAppend, SettlingLeavesFilesTheRecordIsNotAbout) {
    const std::string stopped = std::string(kPrefix) + ", 2";  // as an interrupted insertion leaves it
    {
        TempDir dir;
        const fs::path path = dir / "list.json";
        write_file_or_fail(path, stopped);
        write_file_or_fail(undo_record_path(path),
                           undo_record_for(inode_of(path) + 1, kPrefix.size(), ", 22", kTail));
        ASSERT_TRUE(settle_in_place_append(path));
        EXPECT_EQ(read_file_or_fail(path), stopped);
        EXPECT_EQ(size_of(undo_record_path(path)), 0u);
    }
    {
        TempDir dir;
        const fs::path path = dir / "list.json";
        write_file_or_fail(path, stopped);
        write_file_or_fail(dir / "elsewhere", undo_record_for(inode_of(path), kPrefix.size(), ", 22", kTail));
        fs::create_symlink(dir / "elsewhere", undo_record_path(path));
        ASSERT_TRUE(settle_in_place_append(path));
        EXPECT_EQ(read_file_or_fail(path), stopped);
        fs::remove(undo_record_path(path));
        ASSERT_EQ(::mkfifo(undo_record_path(path).c_str(), 0600), 0);
        ASSERT_TRUE(settle_in_place_append(path));  // returns at once: a FIFO is no record
        EXPECT_EQ(read_file_or_fail(path), stopped);
    }
    {
        TempDir dir;  // no record at all
        const fs::path path = dir / "list.json";
        write_file_or_fail(path, stopped);
        ASSERT_TRUE(settle_in_place_append(path));
        EXPECT_EQ(read_file_or_fail(path), stopped);
        EXPECT_FALSE(fs::exists(undo_record_path(path)));
    }
}

// Before a file is replaced as a whole its record is emptied, so a record of the old file can never
// be applied to the new one.
TEST(InPlaceAppend, DiscardEmptiesTheRecord) {
    TempDir dir;
    const fs::path path = dir / "list.json";
    write_file_or_fail(path, std::string(kPrefix) + ", 2");
    write_file_or_fail(undo_record_path(path),
                       undo_record_for(inode_of(path), kPrefix.size(), ", 22", kTail));
    ASSERT_TRUE(discard_undo_record(path));
    EXPECT_EQ(size_of(undo_record_path(path)), 0u);
    ASSERT_TRUE(settle_in_place_append(path));
    EXPECT_EQ(read_file_or_fail(path), std::string(kPrefix) + ", 2");
    fs::remove(undo_record_path(path));
    EXPECT_TRUE(discard_undo_record(path));  // nothing there: nothing to do
    EXPECT_FALSE(fs::exists(undo_record_path(path)));
}

// An insertion made in two steps: committed it stays, taken back the file is as before, and left by a
// crash (the appender gone without either) it is kept or undone by settling as the caller's answer
// about its note says.
TEST(InPlaceAppend, APendingInsertionIsKeptTakenBackOrLeftToTheCaller) {
    const std::string before = std::string(kPrefix) + std::string(kTail);
    const std::string after = std::string(kPrefix) + ", 2" + std::string(kTail);
    const struct {
        std::string name;
        std::function<void(InPlaceAppender&)> end;
        KeepInsertion keep;  // asked when settling after a crash
        std::string settled;
    } rows[] = {
        {"committed", [](InPlaceAppender& a) { ASSERT_TRUE(a.commit()); }, {}, after},
        {"taken back", [](InPlaceAppender& a) { ASSERT_TRUE(a.abort()); }, {}, before},
        {"crash, kept", [](InPlaceAppender&) {}, [](std::string_view note) { return note == "note 7"; },
         after},
        {"crash, undone", [](InPlaceAppender&) {}, [](std::string_view note) { return note != "note 7"; },
         before},
        {"crash, nobody asked", [](InPlaceAppender&) {}, {}, after},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const fs::path path = dir / "list.json";
        write_file_or_fail(path, before);
        {
            InPlaceAppender appender = open_at_close(path);
            ASSERT_TRUE(appender.insert_pending(", 2", "note 7"));
            EXPECT_EQ(read_file_or_fail(path), after);
            row.end(appender);
        }
        ASSERT_TRUE(settle_in_place_append(path, row.keep));
        EXPECT_EQ(read_file_or_fail(path), row.settled);
        EXPECT_EQ(size_of(undo_record_path(path)), 0u);
    }
}

// A commit may leave the point beside the file: the next insertion's offset and the file's stamp,
// found again by a later process while the file keeps that stamp. Settling leaves it alone; the
// last bytes of an insertion can be kept in the tail, so the next insertion goes before them.
TEST(InPlaceAppend, ACommitCanLeaveThePointForTheNextProcess) {
    TempDir dir;
    const fs::path path = dir / "list.json";
    write_file_or_fail(path, std::string(kPrefix) + std::string(kTail));
    {
        InPlaceAppender appender = open_at_close(path);
        ASSERT_TRUE(appender.insert_pending(", 2;", ""));
        const auto stamp = appender.commit(InPlaceAppender::Point::record, 1);
        ASSERT_TRUE(stamp) << stamp.error();
        const auto point = recorded_insertion_point(path);
        ASSERT_TRUE(point);
        EXPECT_EQ(point->stamp, *stamp);
        EXPECT_EQ(point->prefix_size, kPrefix.size() + 3);
        ASSERT_TRUE(appender.insert(", 3"));  // before the ";" kept in the tail
    }
    EXPECT_EQ(read_file_or_fail(path), std::string(kPrefix) + ", 2, 3;" + std::string(kTail));
    EXPECT_FALSE(recorded_insertion_point(path));  // the last commit left none

    write_file_or_fail(path, std::string(kPrefix) + std::string(kTail));
    {
        InPlaceAppender appender = open_at_close(path);
        ASSERT_TRUE(appender.insert_pending(", 2", ""));
        ASSERT_TRUE(appender.commit(InPlaceAppender::Point::record));
    }
    ASSERT_TRUE(settle_in_place_append(path));
    const auto point = recorded_insertion_point(path);
    ASSERT_TRUE(point);
    EXPECT_EQ(point->prefix_size, kPrefix.size() + 3);
    // Any change to the file makes the point stale.
    write_file_or_fail(path, read_file_or_fail(path) + " ");
    EXPECT_FALSE(recorded_insertion_point(path));
}

}  // namespace
}  // namespace zvm::base
