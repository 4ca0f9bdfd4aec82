/*
 * Checks how a store's dated log segments are named, chosen, found, written and migrated from
 * older names. Tables cover the parsing of dates and names; the fixtures build real folders under
 * a temporary root and compare the resulting paths, modes and contents. The choice of today's
 * segment joins most of these parts: it migrates legacy names, then weighs the local date, the
 * newest segment, its counter and its size. Time zone and file mode mask are process-wide state,
 * so tests that depend on them set them explicitly.
 */
#include "zvm_install/persist/segments.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/time_zone.hpp"
#include "zvm_install/persist/frames.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;
using test::mode_of;
using test::read_file_or_fail;
using test::ScopedTimeZone;
using test::TempDir;
using test::utc_time;
using test::write_file_or_fail;

// Narrows without checking, so a month of 300 would become 44. It also builds days that do not
// exist; callers pass real ones.
constexpr LtrDate date(unsigned y, unsigned m, unsigned d) {
    return LtrDate{static_cast<std::uint16_t>(y), static_cast<std::uint8_t>(m), static_cast<std::uint8_t>(d)};
}

TEST(ParseYmd, AcceptsExistingDaysOfTheProlepticGregorianCalendar) {
    // Each piece may carry one plus sign and any number of leading zeros, and the value is what
    // gets range-checked. 4294967297 is 2^32 + 1, which would wrap to the valid year 1 if the
    // overflow went unnoticed. A leading or doubled hyphen yields an empty piece, which is
    // refused.
    const std::pair<std::string_view, std::optional<LtrDate>> cases[] = {
        {"2026-03-09", date(2026, 3, 9)},
        {"+2026-+3-+9", date(2026, 3, 9)},
        {"02026-003-0009", date(2026, 3, 9)},  // leading zeros in every piece
        {"0-1-1", date(0, 1, 1)},
        {"9999-12-31", date(9999, 12, 31)},
        {"2024-02-29", date(2024, 2, 29)},  // divisible by 4
        {"2000-02-29", date(2000, 2, 29)},  // divisible by 400
        {"0000-02-29", date(0, 2, 29)},     // year 0 is a leap year
        {"1900-02-29", std::nullopt},       // divisible by 100 only
        {"2023-02-29", std::nullopt},
        {"2026-02-30", std::nullopt},
        {"2026-04-31", std::nullopt},
        {"2026-01-31", date(2026, 1, 31)},
        {"2026-13-01", std::nullopt},
        {"2026-00-01", std::nullopt},
        {"2026-01-00", std::nullopt},
        {"10000-01-01", std::nullopt},
        {"4294967297-01-01", std::nullopt},  // beyond 32 bits
        {"2026-01", std::nullopt},
        {"2026-01-02-03", std::nullopt},
        {"2026--01", std::nullopt},
        {"-2026-01-01", std::nullopt},
        {"2026-01-0a", std::nullopt},
        {"2026-01-+", std::nullopt},
        {"2026-01- 2", std::nullopt},
        {"2026-01-++2", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_ymd(text), expected) << text;
}

TEST(LtrJsonlName, FormatsWithFixedWidths) {
    EXPECT_EQ(ltr_jsonl_file_name(date(2026, 3, 9), 1), "2026-03-09-00001.jsonl");
    EXPECT_EQ(ltr_jsonl_file_name(date(5, 12, 31), 42), "0005-12-31-00042.jsonl");
    // Five digits is a minimum width, not a limit: a larger counter is written in full, never cut.
    EXPECT_EQ(ltr_jsonl_file_name(date(2026, 3, 9), 123456), "2026-03-09-123456.jsonl");
    EXPECT_EQ(ltr_jsonl_file_name(date(2026, 3, 9), 4294967295u), "2026-03-09-4294967295.jsonl");
}

TEST(LtrJsonlName, ParsesOnlyDatedSegmentNames) {
    // The date pieces follow parse_ymd's loose widths, but the counter must be exactly five
    // characters, a plus sign included: "+0007" is 7. In "2026-01-02-00-01" the fourth piece is
    // "00-01", which has the right length and fails only because it is not a number.
    const std::pair<std::string_view, std::optional<LtrSegmentName>> cases[] = {
        {"2026-03-09-00001.jsonl", LtrSegmentName{date(2026, 3, 9), 1}},
        {"2026-01-02-00001.JSONL", LtrSegmentName{date(2026, 1, 2), 1}},
        {"2026-01-02-00010.jsonl", LtrSegmentName{date(2026, 1, 2), 10}},
        {"2026-01-02-+0007.jsonl", LtrSegmentName{date(2026, 1, 2), 7}},
        {"2026-01-02-00000.jsonl", LtrSegmentName{date(2026, 1, 2), 0}},
        {"+2026-1-2-99999.jsonl", LtrSegmentName{date(2026, 1, 2), 99999}},
        {"2026-01-02-1.jsonl", std::nullopt},       // counter not five characters
        {"2026-01-02-000001.jsonl", std::nullopt},  // six
        {"2026-01-02-00001.Jsonl", std::nullopt},   // only the two suffix forms
        {"2026-02-30-00001.jsonl", std::nullopt},   // no such day
        {"2026-01-02-0000a.jsonl", std::nullopt},
        {"2026-01-02-00-01.jsonl", std::nullopt},  // the fourth piece keeps its hyphen
        {"2026-01-02-00001.jsonl.tmp", std::nullopt},
        {"x-2026-01-02-00001.jsonl", std::nullopt},
        {"2026-01-02.jsonl", std::nullopt},
        {".jsonl", std::nullopt},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(parse_ltr_jsonl_name(name), expected) << name;
}

TEST(LocalDate, FollowsTheLocalTimeZoneAcrossMidnight) {
    struct Case {
        const char* zone;
        std::chrono::system_clock::time_point now;
        LtrDate expected;
    };
    // In these POSIX zone strings the sign counts westward, so "ZZZ-02" is two hours ahead of UTC
    // and "ZZZ+05" five behind. In the last row 10:00 plus 14 hours is midnight, which begins the
    // 29th because 2024 is a leap year.
    const Case cases[] = {
        {"UTC0", utc_time(2026, 3, 8, 23, 59, 59), date(2026, 3, 8)},
        {"UTC0", utc_time(2026, 3, 9, 0, 0, 0), date(2026, 3, 9)},
        // Two hours east: local midnight comes while UTC is still on the 8th.
        {"ZZZ-02", utc_time(2026, 3, 8, 21, 59, 59), date(2026, 3, 8)},
        {"ZZZ-02", utc_time(2026, 3, 8, 22, 0, 0), date(2026, 3, 9)},
        // Five hours west: UTC has reached the 9th, the local day is still the 8th.
        {"ZZZ+05", utc_time(2026, 3, 9, 4, 59, 59), date(2026, 3, 8)},
        {"ZZZ+05", utc_time(2026, 3, 9, 5, 0, 0), date(2026, 3, 9)},
        {"ZZZ-14", utc_time(2024, 2, 28, 10, 0, 0), date(2024, 2, 29)},
    };
    for (const Case& c : cases) {
        // Lives for one iteration, so each row is evaluated in its own zone.
        ScopedTimeZone zone(c.zone);
        EXPECT_EQ(local_date(c.now), c.expected) << c.zone;
    }
}

// A persist root in a fresh folder.
class SegmentsTest : public testing::Test {
protected:
    fs::path root() const { return dir_ / "persist"; }
    fs::path segments() const { return root() / "ltr" / "current"; }
    // Resizing gives a segment the wanted size without writing frames. The content is only zero
    // bytes, so tests using it depend on the name and size, not on what the log holds.
    void make_segment(const std::string& name, std::uintmax_t size) {
        fs::create_directories(segments());
        write_file_or_fail(segments() / name, "");
        fs::resize_file(segments() / name, size);
    }
    // TRY hands an error on to the caller. The parent check is an EXPECT because gtest's ASSERT
    // macros return without a value and cannot be used in a function that returns one.
    Result<std::string> today_name(std::chrono::system_clock::time_point now) {
        auto path = TRY(today_segment_path(root(), now));
        EXPECT_EQ(path.parent_path(), segments());
        return path.filename().string();
    }

    TempDir dir_;
    // Pins the zone, so that noon_ falls on 2026-03-09 whatever the machine's own setting.
    ScopedTimeZone zone_{"UTC0"};
    const std::chrono::system_clock::time_point noon_ = utc_time(2026, 3, 9, 12);
};

TEST_F(SegmentsTest, TodaySegmentStartsAtCounterOneAndRollsOverAtOneMebibyte) {
    // With no mask in force, the 0700 checked below has to come from the code that creates the
    // folder.
    const mode_t previous = ::umask(0);
    EXPECT_EQ(*today_name(noon_), "2026-03-09-00001.jsonl");
    ::umask(previous);
    EXPECT_EQ(mode_of(segments()), 0700u);
    EXPECT_FALSE(fs::exists(segments() / "2026-03-09-00001.jsonl"));  // not created here

    // The first segment is past the limit and the second has room, so the day continues at counter
    // 2. The size is compared before an append, which is how a segment can end up larger than the
    // limit.
    make_segment("2026-03-09-00001.jsonl", 2 * kSegmentRollOverSize);
    make_segment("2026-03-09-00002.jsonl", 10);
    EXPECT_EQ(*today_name(noon_), "2026-03-09-00002.jsonl");
    // One byte below the limit still takes another frame; exactly at the limit, the next counter
    // begins.
    fs::resize_file(segments() / "2026-03-09-00002.jsonl", kSegmentRollOverSize - 1);
    EXPECT_EQ(*today_name(noon_), "2026-03-09-00002.jsonl");
    fs::resize_file(segments() / "2026-03-09-00002.jsonl", kSegmentRollOverSize);
    EXPECT_EQ(*today_name(noon_), "2026-03-09-00003.jsonl");
}

TEST_F(SegmentsTest, TodaySegmentIgnoresOtherDaysAndOtherNames) {
    // Counters belong to their day: yesterday's 99 neither carries over nor triggers a roll-over
    // today.
    make_segment("2026-03-08-00099.jsonl", 2 * kSegmentRollOverSize);  // yesterday, full
    make_segment("notes.jsonl", 0);
    make_segment("2026-03-09-0007.jsonl", 0);  // counter of four digits: not a dated name
    // The stray byte is not valid UTF-8 and makes the counter piece six characters long. Were the
    // name accepted, the answer below would be counter 50.
    make_segment(std::string("2026-03-09-00050\xff.jsonl"), 0);
    EXPECT_EQ(*today_name(noon_), "2026-03-09-00001.jsonl");

    // A day's segment named in upper case counts; the next one is named in lower case.
    make_segment("2026-03-09-00004.JSONL", kSegmentRollOverSize);
    EXPECT_EQ(*today_name(noon_), "2026-03-09-00005.jsonl");
    // With room left the counter stays at 4, yet the returned name is again built from date and
    // counter in lower case, not copied from the folder entry.
    fs::resize_file(segments() / "2026-03-09-00004.JSONL", 1);
    EXPECT_EQ(*today_name(noon_), "2026-03-09-00004.jsonl");
}

TEST_F(SegmentsTest, TodaySegmentFollowsTheLocalDayAtMidnight) {
    // Overrides the fixture's UTC0 for this test. As a local object it is destroyed before the
    // fixture's zone_, so the two unwind in reverse order.
    ScopedTimeZone east("ZZZ-02");
    EXPECT_EQ(*today_name(utc_time(2026, 3, 8, 21, 59, 59)), "2026-03-08-00001.jsonl");
    EXPECT_EQ(*today_name(utc_time(2026, 3, 8, 22, 0, 0)), "2026-03-09-00001.jsonl");
}

// A date behind the newest segment's keeps that segment (and its day, when it rolls over); a date
// level with it or past it is the ordinary choice.
TEST_F(SegmentsTest, TodaySegmentNeverSortsBeforeTheNewestSegment) {
    make_segment("2026-03-08-00003.jsonl", 10);
    // noon_ is on the 9th, so this segment is dated a day ahead of the clock. Frames are read in
    // segment order; one put under the 9th would be read before those already here.
    make_segment("2026-03-10-00002.jsonl", 10);  // written on a day that is still ahead
    make_segment("2026-03-10-00001.jsonl", 2 * kSegmentRollOverSize);
    EXPECT_EQ(*today_name(noon_), "2026-03-10-00002.jsonl");
    // Once full, it rolls over under the 10th, to counter 3, rather than starting
    // 2026-03-09-00001.
    fs::resize_file(segments() / "2026-03-10-00002.jsonl", kSegmentRollOverSize);
    EXPECT_EQ(*today_name(noon_), "2026-03-10-00003.jsonl");
    // On the 10th itself the ordinary rule gives the same name, so the clock catching up changes
    // nothing. From the 11th on, a new day starts at counter 1.
    EXPECT_EQ(*today_name(utc_time(2026, 3, 10, 12)), "2026-03-10-00003.jsonl");
    EXPECT_EQ(*today_name(utc_time(2026, 3, 11, 0)), "2026-03-11-00001.jsonl");
}

TEST_F(SegmentsTest, TodaySegmentReportsFileSystemErrors) {
    fs::create_directories(root() / "ltr");
    // A regular file sits where the folder has to be created, and the operating system's own text
    // is passed on.
    write_file_or_fail(segments(), "a file where the segment folder belongs");
    auto path = today_segment_path(root(), noon_);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error(), "File exists");

    // A candidate segment that cannot be examined is an error, not a segment to begin afresh.
    fs::remove(segments());
    fs::create_directories(segments());
    // The link points at itself, so following it to learn the size fails. Starting a new segment
    // on that failure could hide one that exists.
    fs::create_symlink("2026-03-09-00001.jsonl", segments() / "2026-03-09-00001.jsonl");  // a loop
    path = today_segment_path(root(), noon_);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error(), "Too many levels of symbolic links");
    // A candidate that is absent (a dangling link) is a new segment.
    fs::remove(segments() / "2026-03-09-00001.jsonl");
    // The dangling name still sets the counter: the answer is 00002 itself, neither 00001 nor the
    // following 00003.
    fs::create_symlink("nowhere", segments() / "2026-03-09-00002.jsonl");
    EXPECT_EQ(*today_segment_path(root(), noon_), segments() / "2026-03-09-00002.jsonl");
}

TEST_F(SegmentsTest, CollectJsonlDescendsAndFollowsLinks) {
    const fs::path ltr = root() / "ltr";
    fs::create_directories(ltr / "current" / "deep" / "er");
    // A folder whose name ends in .jsonl is descended into and not listed as a log file itself.
    fs::create_directories(ltr / "folder.jsonl");
    write_file_or_fail(ltr / "current" / "a.jsonl", "");
    write_file_or_fail(ltr / "current" / "deep" / "er" / "b.jsonl", "");
    write_file_or_fail(ltr / "current" / "upper.JSONL", "");
    write_file_or_fail(ltr / "current" / "c.jsonl.bak", "");
    // Nothing but the suffix: std::filesystem treats such a name as having no extension, and it is
    // not collected.
    write_file_or_fail(ltr / "current" / ".jsonl", "");
    write_file_or_fail(ltr / "folder.jsonl" / "d.jsonl", "");
    write_file_or_fail(dir_ / "outside.jsonl", "");
    // A link to a file is listed under the link's own path, not its target's. The dangling one is
    // skipped without an error.
    fs::create_symlink(dir_ / "outside.jsonl", ltr / "link.jsonl");
    fs::create_symlink(dir_ / "missing.jsonl", ltr / "dangling.jsonl");

    std::vector<fs::path> found;
    ASSERT_TRUE(collect_jsonl(ltr, found));
    // Directory iteration has no defined order, so the result is sorted before comparing.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found,
              (std::vector<fs::path>{ltr / "current" / "a.jsonl", ltr / "current" / "deep" / "er" / "b.jsonl",
                                     ltr / "folder.jsonl" / "d.jsonl", ltr / "link.jsonl"}));

    std::vector<fs::path> none;
    // A missing start folder is an empty log, not a failure. The suffix test applies to a start
    // path that is a file too, and here accepts lower case only, unlike parse_ltr_jsonl_name.
    ASSERT_TRUE(collect_jsonl(dir_ / "missing", none));
    ASSERT_TRUE(collect_jsonl(ltr / "current" / "upper.JSONL", none));
    EXPECT_TRUE(none.empty());
    ASSERT_TRUE(collect_jsonl(ltr / "current" / "a.jsonl", none));  // a file by itself
    EXPECT_EQ(none.size(), 1u);

    // The stamped walk lists the same files and every folder it listed, each with its stamp.
    std::vector<StampedPath> stamped, folders;
    ASSERT_TRUE(collect_jsonl(ltr, stamped, folders));
    EXPECT_EQ(stamped.size(), found.size());
    std::vector<fs::path> folder_paths;
    for (const StampedPath& folder : folders) {
        folder_paths.push_back(folder.path);
        // Nothing has touched the folders since the walk, so stamping them again must give equal
        // values. Persist relies on such stamps to notice a segment that another handle has begun.
        EXPECT_EQ(folder.stamp, *file_stamp(folder.path)) << folder.path;
    }
    std::sort(folder_paths.begin(), folder_paths.end());
    // Folders without a log file directly inside, such as deep, are included as well: a segment
    // could appear there later, and only that folder's stamp would change.
    EXPECT_EQ(folder_paths, (std::vector<fs::path>{ltr, ltr / "current", ltr / "current" / "deep",
                                                   ltr / "current" / "deep" / "er", ltr / "folder.jsonl"}));
}

TEST(AppendPrivateJsonLine, WritesOneCompactLineWithPrivateModesWhateverTheMask) {
    for (const mode_t mask : {0000, 0022, 0077}) {
        TempDir dir;
        const mode_t previous = ::umask(mask);
        // Neither folder exists yet; the first append has to create both, along with the file.
        const fs::path file = dir / "ltr" / "current" / "2026-03-09-00001.jsonl";
        LtrFrame frame{std::string(kLtrFrameSchema), 1, 1, std::string(kZeroDigest), "bm9uY2U=", "Y2lwaGVy"};
        ASSERT_TRUE(append_private_json_line(file, frame));
        // Only the sequence changes, so both frames carry the same previous digest. The append
        // accepts them regardless: the chain is not checked at this level.
        frame.sequence = 2;
        ASSERT_TRUE(append_private_json_line(file, frame));
        ::umask(previous);

        std::string line;
        ASSERT_TRUE(append_ltr_frame_json(frame, line));
        // Rebuilds the first line from the second by swapping the sequence: the text up to
        // 2,"previous is kept, then 1, then the rest from ,"previous on. This needs the sequence
        // to be written directly before the member whose name starts with previous.
        const std::string first =
            line.substr(0, line.find("2,\"previous")) + "1" + line.substr(line.find(",\"previous"));
        EXPECT_EQ(read_file_or_fail(file), first + "\n" + line + "\n");
        EXPECT_EQ(mode_of(file), 0600u) << mask;
        EXPECT_EQ(mode_of(file.parent_path()), 0700u) << mask;

        ::chmod(file.c_str(), 0644);
        ASSERT_TRUE(append_private_json_line(file, frame));
        EXPECT_EQ(mode_of(file), 0600u);  // an existing file is tightened
    }
}

class MigrateTest : public SegmentsTest {
protected:
    // Paths are relative to the segment folder, and missing parents are created with ordinary
    // modes, not the private ones.
    void make_file(const fs::path& relative, std::string_view content = "line\n") {
        fs::create_directories((segments() / relative).parent_path());
        write_file_or_fail(segments() / relative, content);
    }
    // Lists files and folders alike, hidden ones included, so a folder left behind or a file lost
    // shows up in the comparison.
    std::vector<std::string> segment_tree() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(segments())) {
            names.push_back(fs::relative(entry.path(), segments()).string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(MigrateTest, MovesBothLegacyFormsToDatedNames) {
    struct Case {
        std::string legacy;
        std::string dated;  // empty: left where it is
    };
    // One legacy form is a single file name with date, time and JSONL plus an optional counter,
    // where no counter means 1 and the spaces around the hyphens may be absent. The other spreads
    // the date over year, month and day folders. Rows that move use different days, since two
    // files claiming one dated name would end the migration with an error.
    const Case cases[] = {
        {"2026-01-02 - 10.30 - JSONL.jsonl", "2026-01-02-00001.jsonl"},
        {"2026-01-03 - 10.30 - JSONL2.jsonl", "2026-01-03-00002.jsonl"},
        {"2026-01-04 - 10.30 - JSONL.JSONL", ""},  // not a log file: the extension is jsonl exactly
        {"2026-01-05-10.30-JSONL12.jsonl", "2026-01-05-00012.jsonl"},
        {"2026-01-06 - 10.30 - JSONL1.jsonl", ""},  // an explicit counter starts at 2
        {"2026-01-07 - 10.3 - JSONL.jsonl", ""},    // the time piece must have five characters
        {"2026-02-30 - 10.30 - JSONL.jsonl", ""},   // no such day
        {"2026-01-08 - 10.30 - JSONLx.jsonl", ""},
        {"2026/01/09/third-party-secrets-3.jsonl", "2026-01-09-00003.jsonl"},
        {"2026/01/10/third-party-secrets-+12.jsonl", "2026-01-10-00012.jsonl"},
        {"2026/01/11/third-party-secrets-0.jsonl", ""},
        {"2026/02/30/third-party-secrets-1.jsonl", ""},
        {"2026/01/12/third-party-secrets-1.JSONL", ""},  // form B is lower case only
        {"2026/01/13/other-3.jsonl", ""},
        {"2026-01-14-00001.jsonl", "2026-01-14-00001.jsonl"},  // dated already
    };
    // Each file holds its own legacy name, so the check below can tell which file arrived under a
    // dated name.
    for (const Case& c : cases) make_file(c.legacy, c.legacy);
    ASSERT_TRUE(migrate_ltr_names(root()));
    for (const Case& c : cases) {
        if (c.dated.empty()) {
            EXPECT_TRUE(fs::exists(segments() / c.legacy)) << c.legacy;
        } else {
            EXPECT_EQ(read_file_or_fail(segments() / c.dated), c.legacy);  // moved, content intact
            if (c.dated != c.legacy) {
                EXPECT_FALSE(fs::exists(segments() / c.legacy)) << c.legacy;
            }
        }
    }
    // A second run must succeed even though the files with refused names are still in place.
    ASSERT_TRUE(migrate_ltr_names(root()));  // nothing left to do
}

TEST_F(MigrateTest, PrunesOnlyTheFoldersAMoveEmptied) {
    make_file("2026/01/02/third-party-secrets-3.jsonl");
    // Finder's metadata files do not count as content: the 2026 folders are removed along with
    // them. In 2027 only the day folder goes, because notes.txt keeps 05 and therefore 2027.
    make_file("2026/01/.DS_Store", "finder");
    make_file("2026/01/02/.DS_Store", "finder");
    make_file("2027/05/06/third-party-secrets-1.jsonl");
    make_file("2027/05/notes.txt");
    ASSERT_TRUE(migrate_ltr_names(root()));
    EXPECT_EQ(segment_tree(),
              (std::vector<std::string>{"2026-01-02-00003.jsonl", "2027", "2027-05-06-00001.jsonl", "2027/05",
                                        "2027/05/notes.txt"}));
    // make_file created this folder with ordinary modes, so the private mode is the migration's
    // doing.
    EXPECT_EQ(mode_of(segments()), 0700u);
}

TEST_F(MigrateTest, RefusesToOverwriteADatedSegment) {
    make_file("2026-01-02-00001.jsonl", "dated");
    // A legacy name without a counter means counter 1, so this file maps to the very name taken
    // above. Both files must survive unchanged, since a plain rename would replace the dated one.
    make_file("2026-01-02 - 10.30 - JSONL.jsonl", "legacy");
    auto migrated = migrate_ltr_names(root());
    ASSERT_FALSE(migrated);
    EXPECT_EQ(migrated.error(), kLtrNameTaken);
    EXPECT_EQ(read_file_or_fail(segments() / "2026-01-02-00001.jsonl"), "dated");
    EXPECT_EQ(read_file_or_fail(segments() / "2026-01-02 - 10.30 - JSONL.jsonl"), "legacy");
    // ... and with it every look for today's segment.
    EXPECT_EQ(today_segment_path(root(), noon_).error(), kLtrNameTaken);
}

TEST_F(MigrateTest, DoesNothingWithoutASegmentFolder) {
    // A store without a log has nothing to migrate, and the call must not create the root as a
    // side effect.
    EXPECT_TRUE(migrate_ltr_names(root()));
    EXPECT_FALSE(fs::exists(root()));
    fs::create_directories(root() / "ltr");
    // A regular file in the folder's place also counts as nothing to migrate. today_segment_path
    // is the one that reports this same layout, as "File exists".
    write_file_or_fail(segments(), "not a folder");
    EXPECT_TRUE(migrate_ltr_names(root()));
}

}  // namespace
}  // namespace zvm::install
