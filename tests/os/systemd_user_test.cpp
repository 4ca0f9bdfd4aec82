/*
 * Checks how an argument is quoted for a systemd command line, and how a user unit is written,
 * enabled by a symbolic link and removed. The unit tests work under a scoped home, since the paths
 * are derived from HOME.
 */
#include "os/systemd_user.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace zvm::os {
namespace {

namespace fs = std::filesystem;

TEST(QuoteExecArgument, QuotesAndEscapesWhatSystemdWouldInterpret) {
    // Quotes are put around every argument here. Inside them a double quote or backslash gets a
    // backslash in front, while % and $ are doubled.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/h/Library/Application Support/x", "\"/h/Library/Application Support/x\""},
        {"a\"b", "\"a\\\"b\""},
        {"a\\b", "\"a\\\\b\""},
        {"100%", "\"100%%\""},
        {"$HOME", "\"$$HOME\""},
        {"it's", "\"it's\""},
    };
    for (const auto& [argument, quoted] : cases) EXPECT_EQ(quote_exec_argument(argument), quoted) << argument;
}

TEST(UserUnit, WrittenEnabledByItsLinkAndRemovedAgain) {
    test::ScopedHome home;
    const auto paths = install_user_unit("x.service", "[Unit]\n");
    ASSERT_TRUE(paths) << paths.error();
    const fs::path user = home.path() / ".config/systemd/user";
    EXPECT_EQ(paths->unit, user / "x.service");
    EXPECT_EQ(paths->wants_link, user / "default.target.wants/x.service");
    EXPECT_EQ(test::read_file_or_fail(paths->unit), "[Unit]\n");
    EXPECT_EQ(test::mode_of(paths->unit), 0644u);
    EXPECT_EQ(fs::read_symlink(paths->wants_link), paths->unit);

    // Writing again replaces the file and the link.
    ASSERT_TRUE(install_user_unit("x.service", "[Unit]\nDescription=y\n"));
    // Read through the link, so this also shows that the link still leads to the new file.
    EXPECT_EQ(test::read_file_or_fail(paths->wants_link), "[Unit]\nDescription=y\n");

    remove_user_unit("x.service");
    // symlink_status looks at the link itself; following it would make a dangling link look
    // removed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(paths->wants_link)));
    EXPECT_FALSE(fs::exists(paths->unit));
    remove_user_unit("x.service");  // nothing there: no complaint
}

TEST(UserUnit, WithoutHomeNothingIsWritten) {
    test::ScopedHome home;
    const char* saved = std::getenv("HOME");
    const std::string previous = saved ? saved : "";
    ::unsetenv("HOME");
    const auto paths = install_user_unit("x.service", "[Unit]\n");
    ::setenv("HOME", previous.c_str(), 1);
    // Asserted only after HOME is back, because a failed ASSERT leaves the test at once.
    ASSERT_FALSE(paths);
    EXPECT_EQ(paths.error(), "HOME is not set");
}

}  // namespace
}  // namespace zvm::os
