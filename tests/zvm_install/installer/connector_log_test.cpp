/*
 * Checks how the Connector's log is started, kept and read back. begin_connector_log moves the old
 * log to connector.log.1 and returns a descriptor for a new private file, whatever was at that
 * path before. The two readers then take text from such a log: one returns the last meaningful
 * line, the other the start time and last error. The tests write log contents directly, so the
 * readers are checked without a running Connector.
 */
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

// A failed ASSERT leaves only this helper; the calling test is marked as failed but runs on.
void write_fd(int fd, std::string_view text) {
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

TEST(ConnectorLog, EachStartGetsAFreshPrivateFileAndKeepsThePreviousOne) {
    test::TempDir root;
    test::TempDir elsewhere;
    // The planted links point at this file outside the log folder. Its text must survive every
    // case, which shows that starting a log neither truncates nor writes through a link.
    const fs::path victim = elsewhere / "victim";
    test::write_file_or_fail(victim, "keep\n");
    struct Case {
        // The lambdas below capture nothing, which is what lets them convert to this plain
        // function pointer.
        const char* name;
        void (*plant)(const fs::path& log, const fs::path& target);
    };
    const Case cases[] = {
        {"nothing", [](const fs::path&, const fs::path&) {}},
        {"an older log",
         [](const fs::path& log, const fs::path&) { test::write_file_or_fail(log, "old\n"); }},
        {"a link", [](const fs::path& log, const fs::path& target) { fs::create_symlink(target, log); }},
        {"a hard link",
         [](const fs::path& log, const fs::path& target) { fs::create_hard_link(target, log); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        // Removing a link removes the link itself, so the victim is untouched between cases.
        fs::remove(root / "connector.log", ignored);
        c.plant(root / "connector.log", victim);
        // Clears what the previous case left as the kept log, so the check at the end of the loop
        // judges this case alone.
        fs::remove(root / "connector.log.1", ignored);
        auto log = begin_connector_log(root.path());
        ASSERT_TRUE(log) << log.error();
        // Writing through the descriptor and reading by path shows that both refer to the same new
        // file.
        write_fd(log->get(), "zvm-connector: first\n");
        EXPECT_FALSE(fs::is_symlink(root / "connector.log"));
        EXPECT_EQ(test::read_file_or_fail(root / "connector.log"), "zvm-connector: first\n");
        EXPECT_EQ(test::mode_of(root / "connector.log"), 0600u);
        EXPECT_EQ(test::read_file_or_fail(victim), "keep\n");
        // A planted symbolic link must not live on as the kept log either.
        EXPECT_FALSE(fs::is_symlink(root / "connector.log.1"));
    }
    // The older log is kept; the folder holds nothing but the two logs.
    test::write_file_or_fail(root / "connector.log", "old\n");
    // Nothing is written to this new log, so it reads as empty below while the older text sits
    // under the previous path.
    ASSERT_TRUE(begin_connector_log(root.path()));
    EXPECT_EQ(test::read_file_or_fail(previous_connector_log_path(root.path())), "old\n");
    EXPECT_EQ(test::read_file_or_fail(connector_log_path(root.path())), "");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(root.path())) ++entries;
    EXPECT_EQ(entries, 2u);
}

TEST(ConnectorLog, TheLastLineIsQuotedAsOneLineOfText) {
    test::TempDir root;
    EXPECT_EQ(connector_log_last_line(root.path()), std::nullopt);  // no log
    struct Case {
        std::string content;
        std::optional<std::string> last;
    };
    // Blank lines at the end are skipped and a carriage return is dropped. Control characters
    // become \x escapes, and so does the backslash, as \x5c, so an escape cannot be confused with
    // literal text. A byte that is not UTF-8 becomes U+FFFD. In the last entry the final 65536
    // bytes are 65535 letters and the newline, hence 64 * 1024 - 1.
    const Case cases[] = {
        {"", std::nullopt},
        {"\n\n", std::nullopt},
        {"zvm-connector: store is in use by another Connector\n",
         "zvm-connector: store is in use by another Connector"},
        {"first\nsecond", "second"},
        // The time stamp is not part of the text, and the Connector's status lines are passed over.
        {"2026-12-18T05:30:00Z started=connector\n2026-12-18T05:30:01Z zvm-connector: blob: x\n",
         "zvm-connector: blob: x"},
        {"2026-12-18T05:30:01Z zvm-connector: store is in use by another Connector\n"
         "2026-12-18T05:30:02Z starting=connector\n2026-12-18T05:30:02Z pid=12\n",
         "zvm-connector: store is in use by another Connector"},
        {"2026-12-18T05:30:02Z starting=connector\n2026-12-18T05:30:02Z pid=12\n", std::nullopt},
        {"2026-12-18T05:30:02Z starting=connector\nAddressSanitizer: SEGV\n", "AddressSanitizer: SEGV"},
        {"first\nsecond\r\n\n", "second"},
        {"a\n\x1b[2Jcleared\\\x7f\n", "\\x1b[2Jcleared\\x5c\\x7f"},
        {"bad \xff"
         " byte\n",
         "bad \xef\xbf\xbd"
         " byte"},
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
    // The log of the last case has to go first, since create_symlink fails when the name exists.
    fs::remove(root / "connector.log");
    fs::create_symlink(elsewhere / "other", root / "connector.log");
    // A link gives the same answer as a missing log, so none of the target's text is shown.
    EXPECT_EQ(connector_log_last_line(root.path()), std::nullopt);
}

TEST(ConnectorLog, TheSummaryHasTheStartTimeAndTheLastErrorLine) {
    test::TempDir root;
    struct Case {
        const char* name;
        std::string content;
        std::optional<std::string> started;
        std::optional<std::string> last_error;
    };
    // The start comes from the first line only, either its own time stamp or the time that
    // log_continued carries: after a rotation it is 05:30, not the 09:00 of the line. Unlike the
    // last-line reader, last_error keeps its time stamp, but control characters are escaped here
    // as well. Status lines between errors are passed over.
    const Case cases[] = {
        {"no log", "", std::nullopt, std::nullopt},
        {"a start without errors",
         "2026-12-18T05:30:00Z starting=connector\n2026-12-18T05:30:00Z pid=7\n"
         "2026-12-18T05:30:01Z started=connector\n",
         "2026-12-18T05:30:00Z", std::nullopt},
        {"errors, the last one counts",
         "2026-12-18T05:30:00Z starting=connector\n2026-12-18T05:31:00Z zvm-connector: feature: one\n"
         "2026-12-18T05:32:00Z feature_admitted=x\n2026-12-18T05:33:00Z zvm-connector: blob: two\x1b\n",
         "2026-12-18T05:30:00Z", "2026-12-18T05:33:00Z zvm-connector: blob: two\\x1b"},
        {"continued after a rotation",
         "2026-12-18T09:00:00Z log_continued=2026-12-18T05:30:00Z\n2026-12-18T09:00:00Z zvm-connector: recv: "
         "r\n",
         "2026-12-18T05:30:00Z", "2026-12-18T09:00:00Z zvm-connector: recv: r"},
        // Lines without a time stamp (an older Connector's) are no start and no error of this form.
        {"unstamped", "zvm-connector: store is in use by another Connector\n", std::nullopt, std::nullopt},
        {"a start line later in the file is no start", "x\n2026-12-18T05:30:00Z starting=connector\n",
         std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove(root / "connector.log", ignored);
        // Empty content stands for no log file at all; the removal above makes sure none is left
        // from the case before.
        if (!c.content.empty()) test::write_file_or_fail(root / "connector.log", c.content);
        const ConnectorLogSummary summary = summarize_connector_log(root.path());
        EXPECT_EQ(summary.started, c.started);
        EXPECT_EQ(summary.last_error, c.last_error);
    }
}

}  // namespace
}  // namespace zvm::install
