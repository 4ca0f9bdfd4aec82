/*
 * Checks that operating system failures come back as the bare platform message, both from the
 * functions that turn an error number into text and from the wrappers around file calls.
 */
#include "base/os_error.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "support/temp_dir.hpp"

namespace zvm::base {
namespace {

TEST(OsError, TextIsThePlatformMessageWithoutPrefix) {
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory");
    EXPECT_EQ(os_error_text(EACCES), "Permission denied");
    // last_os_error takes no argument and reads errno, so nothing that may overwrite errno can
    // come between.
    errno = ENOTDIR;
    EXPECT_EQ(last_os_error(), "Not a directory");
}

TEST(OsError, WrappersReturnTheErrorText) {
    test::TempDir dir;
    auto missing = sys_open((dir / "missing").c_str(), O_RDONLY);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");

    auto fd = sys_open((dir / "f").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_TRUE(fd) << fd.error();
    const std::uint8_t data[] = {1, 2, 3};
    ASSERT_TRUE(write_all(fd->get(), data));
    ASSERT_TRUE(sys_fsync(fd->get()));
    std::uint8_t buffer[8];
    auto read = sys_read(fd->get(), buffer);  // opened write-only
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "Bad file descriptor");
    EXPECT_TRUE(fd->close());
    // After close the object no longer counts as holding a descriptor.
    EXPECT_FALSE(fd->valid());
}

}  // namespace
}  // namespace zvm::base
