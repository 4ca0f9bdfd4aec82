#include "zvm_install/installer/connector_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;

void write_fd(int fd, std::string_view text) {
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

TEST(ConnectorLog, EachStartGetsAFreshPrivateFileInPlaceOfWhateverLayThere) {
    test::TempDir root;
    test::TempDir elsewhere;
    const fs::path victim = elsewhere / "victim";
    test::write_file_or_fail(victim, "keep\n");
    struct Case {
        const char* name;
        void (*plant)(const fs::path& log, const fs::path& target);
    };
    const Case cases[] = {
        {"nothing", [](const fs::path&, const fs::path&) {}},
        {"an older log", [](const fs::path& log, const fs::path&) { test::write_file_or_fail(log, "old\n"); }},
        {"a link", [](const fs::path& log, const fs::path& target) { fs::create_symlink(target, log); }},
        {"a hard link", [](const fs::path& log, const fs::path& target) { fs::create_hard_link(target, log); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove(root / "connector.log", ignored);
        c.plant(root / "connector.log", victim);
        auto log = replace_connector_log(root.path());
        ASSERT_TRUE(log) << log.error();
        write_fd(log->get(), "zvm-connector: first\n");
        EXPECT_FALSE(fs::is_symlink(root / "connector.log"));
        EXPECT_EQ(test::read_file_or_fail(root / "connector.log"), "zvm-connector: first\n");
        EXPECT_EQ(test::mode_of(root / "connector.log"), 0600u);
        EXPECT_EQ(test::read_file_or_fail(victim), "keep\n");
    }
    // Nothing else is left in the folder.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(root.path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(ConnectorLog, TheLastLineIsQuotedAsOneLineOfText) {
    test::TempDir root;
    EXPECT_EQ(connector_log_last_line(root.path()), std::nullopt);  // no log
    struct Case {
        std::string content;
        std::optional<std::string> last;
    };
    const Case cases[] = {
        {"", std::nullopt},
        {"\n\n", std::nullopt},
        {"zvm-connector: store is in use by another Connector\n",
         "zvm-connector: store is in use by another Connector"},
        {"first\nsecond", "second"},
        {"first\nsecond\r\n\n", "second"},
        {"a\n\x1b[2Jcleared\\\x7f\n", "\\x1b[2Jcleared\\x5c\\x7f"},
        {"bad \xff" " byte\n", "bad \xef\xbf\xbd" " byte"},
        // Only the last 64 KiB are read: a longer last line is cut to them.
        {std::string(70 * 1024, 'a') + "\n", std::string(64 * 1024 - 1, 'a')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content.substr(0, 40));
        test::write_file_or_fail(root / "connector.log", c.content);
        EXPECT_EQ(connector_log_last_line(root.path()), c.last);
    }
    // A link is not followed.
    test::TempDir elsewhere;
    test::write_file_or_fail(elsewhere / "other", "secret line\n");
    fs::remove(root / "connector.log");
    fs::create_symlink(elsewhere / "other", root / "connector.log");
    EXPECT_EQ(connector_log_last_line(root.path()), std::nullopt);
}

}  // namespace
}  // namespace zvm::install
