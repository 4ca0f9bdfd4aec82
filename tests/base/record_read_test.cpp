/*
 * Checks the reading of small record files whose place another process may have taken with
 * something else. Regular files up to a limit come back whole, and everything else is refused with
 * an exact text. The cases are laid out in a temporary folder and read through read_record; a last
 * check has open_record refuse a FIFO too.
 */
#include "base/record_read.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/temp_dir.hpp"

namespace zvm::base {
namespace {

namespace fs = std::filesystem;
using test::read_file_or_fail;
using test::TempDir;
using test::write_file_or_fail;

TEST(ReadRecord, ReadsARegularFileUpToTheLimit) {
    TempDir dir;
    write_file_or_fail(dir / "record.json", "{}");
    EXPECT_EQ(read_record(dir / "record.json").value(), "{}");
    write_file_or_fail(dir / "empty", "");
    EXPECT_EQ(read_record(dir / "empty").value(), "");

    // The limit is inclusive: kRecordSizeLimit bytes pass here, and the next test has one byte
    // more refused.
    const std::string at_limit(kRecordSizeLimit, 'x');
    write_file_or_fail(dir / "at-limit", at_limit);
    EXPECT_EQ(read_record(dir / "at-limit").value(), at_limit);
    write_file_or_fail(dir / "small-limit", "12345");
    EXPECT_EQ(read_record(dir / "small-limit", 5).value(), "12345");
}

// Each thing another process can put in a record's place, and the text it is refused with. None of
// them blocks or reads without end, and the file a link points to stays as it was.
TEST(ReadRecord, RefusesWhatIsNoRegularFileOfItsSize) {
    TempDir dir;
    write_file_or_fail(dir / "outside", "{\"schema\":\"elsewhere\"}");
    fs::create_symlink(dir / "outside", dir / "link");
    // The device is tried twice: through this link, where the link is what gets refused, and by
    // its own path, where the file type is.
    fs::create_symlink("/dev/zero", dir / "zero-link");
    // Nothing opens the FIFO for writing, so a plain blocking open for reading would hang the
    // test.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir / "folder");
    // The expected text spells out 1048576, so a change to kRecordSizeLimit needs that row changed
    // too.
    write_file_or_fail(dir / "large", std::string(kRecordSizeLimit + 1, ' '));
    write_file_or_fail(dir / "six", "123456");
    const struct {
        fs::path path;
        std::size_t limit;
        std::string error;
    } rows[] = {
        {dir / "link", kRecordSizeLimit, "Too many levels of symbolic links"},
        {dir / "zero-link", kRecordSizeLimit, "Too many levels of symbolic links"},
        {"/dev/zero", kRecordSizeLimit, "not a regular file"},
        {dir / "fifo", kRecordSizeLimit, "not a regular file"},
        {dir / "folder", kRecordSizeLimit, "not a regular file"},
        {dir / "missing", kRecordSizeLimit, "No such file or directory"},
        {dir / "large", kRecordSizeLimit, "file is larger than 1048576 bytes"},
        {dir / "six", 5, "file is larger than 5 bytes"},
    };
    for (const auto& row : rows) {
        const auto read = read_record(row.path, row.limit);
        ASSERT_FALSE(read) << row.path;
        EXPECT_EQ(read.error(), row.error) << row.path;
    }
    EXPECT_EQ(read_file_or_fail(dir / "outside"), "{\"schema\":\"elsewhere\"}");
    const auto opened = open_record(dir / "fifo");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "not a regular file");
}

}  // namespace
}  // namespace zvm::base
