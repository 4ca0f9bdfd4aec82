#include "base/line_log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace zvm::base {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The texts of a log's lines, each checked to carry a time stamp.
std::vector<std::string> texts_of(const fs::path& file) {
    std::vector<std::string> texts;
    for (const std::string& line : lines_of(test::read_file_or_fail(file))) {
        EXPECT_TRUE(starts_with_timestamp(line)) << line;
        texts.push_back(line.substr(kTimestampPrefixSize));
    }
    return texts;
}

TEST(LineLog, TimeStampsAreUtcToTheSecond) {
    EXPECT_EQ(utc_timestamp(system_clock::from_time_t(0)), "1970-01-01T00:00:00Z");
    EXPECT_EQ(utc_timestamp(system_clock::from_time_t(1797571800) + std::chrono::milliseconds(999)),
              "2026-12-18T05:30:00Z");
    const std::vector<std::pair<std::string, bool>> rows = {
        {"2026-12-18T05:30:00Z started=connector", true},
        {"2026-12-18T05:30:00Z ", true},
        {"2026-12-18T05:30:00Z", false},         // no space after it
        {"2026-12-18 05:30:00Z text", false},    // no T
        {"2026-12-18T05:30:00+01:00 x", false},  // not UTC
        {"zvm-connector: store is in use", false},
        {"", false},
    };
    for (const auto& [text, stamped] : rows) EXPECT_EQ(starts_with_timestamp(text), stamped) << text;
}

TEST(LineLog, ABeginningKeepsTheOldLogAndReplacesWhateverLayAtTheName) {
    test::TempDir folder;
    test::TempDir elsewhere;
    const fs::path victim = elsewhere / "victim";
    test::write_file_or_fail(victim, "keep\n");
    const fs::path log = folder / "x.log";
    const fs::path previous = folder / "x.log.1";
    struct Case {
        const char* name;
        void (*plant)(const fs::path& log, const fs::path& target);
        std::optional<std::string> kept;  // what x.log.1 holds afterwards
    };
    const Case cases[] = {
        {"nothing", [](const fs::path&, const fs::path&) {}, std::nullopt},
        {"an older log", [](const fs::path& at, const fs::path&) { test::write_file_or_fail(at, "old\n"); },
         "old\n"},
        {"a link", [](const fs::path& at, const fs::path& target) { fs::create_symlink(target, at); },
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove(log, ignored);
        fs::remove(previous, ignored);
        c.plant(log, victim);
        auto fresh = LineLog::begin(folder.path(), "x.log");
        ASSERT_TRUE(fresh) << fresh.error();
        fresh->write("first");
        EXPECT_FALSE(fs::is_symlink(log));
        EXPECT_EQ(texts_of(log), std::vector<std::string>{"first"});
        EXPECT_EQ(test::mode_of(log), 0600u);
        EXPECT_EQ(test::read_file_or_fail(victim), "keep\n");
        if (c.kept) {
            EXPECT_EQ(test::read_file_or_fail(previous), *c.kept);
        } else {
            EXPECT_FALSE(fs::exists(previous));
        }
    }
    // A second beginning moves the first log aside whole.
    auto second = LineLog::begin(folder.path(), "x.log");
    ASSERT_TRUE(second);
    EXPECT_EQ(texts_of(previous), std::vector<std::string>{"first"});
    EXPECT_EQ(test::read_file_or_fail(log), "");
    // Nothing else is left in the folder.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder.path())) ++entries;
    EXPECT_EQ(entries, 2u);
}

// Groups of lines until well past two files' worth: the log never passes its limit, each rotation
// keeps the file before it whole as x.log.1, a fresh file begins with the continuation line, and a
// group is never split between the two files.
TEST(LineLog, AFullLogMovesAsideAndGoesOnInAFreshFile) {
    test::TempDir folder;
    auto log = LineLog::begin(folder.path(), "x.log");
    ASSERT_TRUE(log);
    log->set_continuation("log_continued=then");
    const std::string filler(200, 'f');
    std::size_t rotations = 0;
    std::uintmax_t last_size = 0;
    for (int group = 0; group < 800; ++group) {
        const std::string first = "group=" + std::to_string(group);
        const std::string end = "end=" + std::to_string(group);
        const std::string_view group_lines[] = {first, filler, end};
        log->write(group_lines);
        const auto size = fs::file_size(folder / "x.log");
        ASSERT_LE(size, kLineLogLimit);
        if (size < last_size) ++rotations;
        last_size = size;
    }
    EXPECT_GE(rotations, 2u);
    const std::vector<std::string> current = texts_of(folder / "x.log");
    const std::vector<std::string> previous = texts_of(folder / "x.log.1");
    ASSERT_FALSE(current.empty());
    EXPECT_EQ(current.front(), "log_continued=then");
    EXPECT_EQ(previous.front(), "log_continued=then");
    EXPECT_EQ(current.back(), "end=799");
    // The previous file ends right before the current one begins, and both hold whole groups.
    const std::string last_before = previous.back();
    ASSERT_TRUE(last_before.starts_with("end="));
    EXPECT_EQ(current[1], "group=" + std::to_string(std::stoi(last_before.substr(4)) + 1));
    EXPECT_EQ((current.size() - 1) % 3, 0u);
    EXPECT_EQ((previous.size() - 1) % 3, 0u);
    EXPECT_EQ(test::mode_of(folder / "x.log"), 0600u);
}

// An adopted descriptor (standard error, say) is replaced in place by the fresh file, so that
// writes through it land there; a file that is no longer at the log's name is never moved, and lines
// past the limit are then dropped.
TEST(LineLog, AnAdoptedDescriptorFollowsTheRotationUnlessTheNameMoved) {
    test::TempDir folder;
    auto begun = begin_log_file(folder.path(), "x.log");
    ASSERT_TRUE(begun);
    const int fd = begun->get();
    LineLog log = LineLog::adopt({fd});
    log.allow_rotation(folder.path(), "x.log");
    const std::string big(kLineLogLimit / 2, 'b');
    log.write(big);
    log.write(big);  // does not fit: rotates
    ASSERT_EQ(::write(fd, "raw\n", 4), 4);
    EXPECT_EQ(test::read_file_or_fail(folder / "x.log"),
              test::read_file_or_fail(folder / "x.log").substr(0, kTimestampPrefixSize) + big + "\nraw\n");
    EXPECT_EQ(texts_of(folder / "x.log.1"), std::vector<std::string>{big});

    // Someone else's file at the name now: it is left alone, and the full log drops the line.
    fs::rename(folder / "x.log", folder / "moved.log");
    test::write_file_or_fail(folder / "x.log", "theirs\n");
    log.write(big);
    EXPECT_EQ(test::read_file_or_fail(folder / "x.log"), "theirs\n");
    EXPECT_EQ(texts_of(folder / "x.log.1"), std::vector<std::string>{big});
    EXPECT_LE(fs::file_size(folder / "moved.log"), kLineLogLimit);
    // A log whose name was never given does not rotate either.
    LineLog unnamed = LineLog::adopt({fd});
    unnamed.write(big);
    EXPECT_LE(fs::file_size(folder / "moved.log"), kLineLogLimit);
}

}  // namespace
}  // namespace zvm::base
