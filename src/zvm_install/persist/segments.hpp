// The files that hold the LTR log.
//
// On disk (under the persist root, folders 0700, files 0600):
//
//   ltr/                      the log folder; every *.jsonl anywhere below it is part of the log
//   ltr/current/              the segment folder, where appends go
//     2026-03-09-00001.jsonl  a dated segment: local calendar day, counter within that day
//     2026-03-09-00002.jsonl  the next segment of the day, begun once 00001 reached 1 MiB
//
// The log is read in name order, so a frame never goes into a segment that sorts before the newest
// one: while the local date is behind the newest segment's (a time zone further west, a clock set
// back), frames go to that segment, rolling over under its date.
//
// Each segment line is one frame (frames.hpp) and ends with a line feed. Segments are only created
// and appended to: nothing here truncates, rewrites or deletes a segment. Two older naming schemes
// are moved to dated names before every read and append (`migrate_ltr_names`):
//
//   form A  current/2026-01-02 - 10.30 - JSONL.jsonl              -> current/2026-01-02-00001.jsonl
//           current/2026-01-02 - 10.30 - JSONL2.jsonl             -> current/2026-01-02-00002.jsonl
//   form B  current/2026/01/02/third-party-secrets-3.jsonl        -> current/2026-01-02-00003.jsonl
//
// No file locks are taken: one writer at a time is assumed.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fileio.hpp"
#include "base/result.hpp"
#include "zvm_install/groundwork.hpp"

namespace zvm::install {

inline constexpr std::string_view kLtrNameTaken = "LTR file already uses the dated JSONL name";

// A segment is not appended to once it holds this many bytes.
inline constexpr std::uint64_t kSegmentRollOverSize = 1048576;

// A day of the proleptic Gregorian calendar, years 0 to 9999.
struct LtrDate {
    std::uint16_t year = 0;
    std::uint8_t month = 1;
    std::uint8_t day = 1;
    friend constexpr auto operator<=>(const LtrDate&, const LtrDate&) = default;
};

// The value of a dated segment name. Ordered by date, then counter.
struct LtrSegmentName {
    LtrDate date;
    std::uint32_t counter = 0;
    friend constexpr auto operator<=>(const LtrSegmentName&, const LtrSegmentName&) = default;
};

// The newest dated segment of the segment folder (the greatest date, then counter; of two names with
// the same value, the one the folder lists last) and what stat(2) told of it when it was listed. The
// segment the next frame goes to follows from this alone, so an appender that knows the folder has
// not changed since (only that segment grown by its own appends) need not list it again.
struct SegmentFolderTip {
    LtrSegmentName name;
    std::uint64_t size = 0;  // the size of a regular file; 0 for anything else
    bool regular = false;
    int stat_error = 0;  // the errno of a stat that failed for another reason than ENOENT
};

// "YYYY-MM-DD-CCCCC.jsonl": four-digit year, two-digit month and day, counter with at least five digits.
[[nodiscard]] std::string ltr_jsonl_file_name(LtrDate date, std::uint32_t counter);

// A file name is a dated segment name when it ends in ".jsonl" or ".JSONL", and the stem splits at
// '-' into at most four pieces of which there are four: a date by parse_ymd (the first three) and a
// counter of exactly five characters that reads as an unsigned 32-bit number ('+' allowed in front).
[[nodiscard]] std::optional<LtrSegmentName> parse_ltr_jsonl_name(std::string_view file_name);

// "Y-M-D": three non-empty pieces of decimal digits (a leading '+' and leading zeros allowed) naming
// a day that exists: year 0-9999, month 1-12, day within that month (leap years included).
[[nodiscard]] std::optional<LtrDate> parse_ymd(std::string_view text);

// The calendar day of `now` in the machine's local time zone (the TZ rules as tzset finds them);
// the UTC day when the local time cannot be determined.
[[nodiscard]] LtrDate local_date(std::chrono::system_clock::time_point now);

// Adds to `out` every regular file (symbolic links followed) with the extension "jsonl" at `path` or
// anywhere below it, in the order the folders yield them. A missing path adds nothing.
// Errors: the operating system's text when a folder cannot be listed.
[[nodiscard]] Result<void> collect_jsonl(const std::filesystem::path& path,
                                         std::vector<std::filesystem::path>& out);
// The same with each file's stamp as the walk found it.
struct StampedPath {
    std::filesystem::path path;
    FileStamp stamp;
};
[[nodiscard]] Result<void> collect_jsonl(const std::filesystem::path& path, std::vector<StampedPath>& out);
// The same, adding to `folders` every folder the walk lists, stamped before it was listed (so a
// change to the folder after its listing shows in a stamp taken later).
[[nodiscard]] Result<void> collect_jsonl(const std::filesystem::path& path, std::vector<StampedPath>& out,
                                         std::vector<StampedPath>& folders);
// The same, also setting `tip` to the segment folder's tip (segment_folder_tip) when the walk lists
// `segments`, and to nothing when it does not.
[[nodiscard]] Result<void> collect_jsonl(const std::filesystem::path& path, std::vector<StampedPath>& out,
                                         std::vector<StampedPath>& folders,
                                         const std::filesystem::path& segments,
                                         std::optional<SegmentFolderTip>& tip);

// The tip of the segment folder `segments` among `names`, its entries; nothing when none is a dated
// segment name (names that are not UTF-8 are skipped). Stats the one it picks.
[[nodiscard]] std::optional<SegmentFolderTip> segment_folder_tip(const std::filesystem::path& segments,
                                                                 const std::vector<std::string>& names);

// The segment of the folder `segments` the next frame goes to on the local day `today`, given the
// folder's tip. Its day is today's, or the newest segment's when that is later (the local date went
// back: a frame never goes into a segment read before the newest one); its counter is the newest
// segment's when that is of the same day, moved on by one once that segment holds
// kSegmentRollOverSize bytes or more, and 1 otherwise.
// Errors: the text of the tip's stat_error when the newest segment is the one to append to.
[[nodiscard]] Result<std::filesystem::path> next_segment_path(const std::filesystem::path& segments,
                                                              const std::optional<SegmentFolderTip>& tip,
                                                              LtrDate today);

// The segment the next frame goes to on the local day of `now`: next_segment_path with the tip of a
// listing of the segment folder made now. Runs migrate_ltr_names first and creates the segment
// folder (0700); the segment itself is not created.
// Errors: those of migrate_ltr_names; the operating system's text for the folder, and for a
// candidate segment that cannot be examined (any failure of stat but "No such file or directory").
[[nodiscard]] Result<std::filesystem::path> today_segment_path(const std::filesystem::path& persist_root,
                                                               std::chrono::system_clock::time_point now);
// today_segment_path without its migration, for a caller that has just run migrate_ltr_names.
[[nodiscard]] Result<std::filesystem::path> choose_today_segment(const std::filesystem::path& persist_root,
                                                                 std::chrono::system_clock::time_point now);

// Moves segment files with a legacy name (forms A and B above) to their dated names in the segment
// folder and removes the legacy folders this empties (ignoring ".DS_Store" files). Files that fit
// neither form are left alone. Stops at the first error; files already moved stay moved.
// Errors: kLtrNameTaken when the dated name exists already; the operating system's text.
[[nodiscard]] Result<void> migrate_ltr_names(const std::filesystem::path& persist_root);

// persist root/ltr and persist root/ltr/current.
[[nodiscard]] std::filesystem::path ltr_dir(const std::filesystem::path& persist_root);
[[nodiscard]] std::filesystem::path segment_dir(const std::filesystem::path& persist_root);

}  // namespace zvm::install
