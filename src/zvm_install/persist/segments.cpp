/*
 * Keeps the log's files in order on disk: it walks folders for them, reads and builds their dated
 * names, picks the segment the next frame goes to, and moves files with older names into place.
 * Choosing a segment is a chain: names are migrated, the segment folder is listed, the greatest
 * dated name becomes the tip, and date and size decide between going on with the tip and a new
 * name. Migration has to come first, because the tip is sought only among the segment folder's own
 * entries. Nothing is remembered between calls; each answer comes from the disk as it is then.
 */
#include "zvm_install/persist/segments.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <limits>

#include "base/fileio.hpp"
#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "zvm_install/foundation/paths.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSegmentSuffix = ".jsonl";
constexpr std::string_view kSegmentSuffixUpper = ".JSONL";
constexpr std::string_view kFormAMarker = "-JSONL";
constexpr std::string_view kFormBPrefix = "third-party-secrets-";
constexpr std::string_view kDsStore = ".DS_Store";

// Decimal digits with an optional leading '+', as an unsigned 32-bit value.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
    // One sign is dropped, so "+7" reads as 7, while "+" alone is empty afterwards and refused.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so the 64-bit value stays below about ten times the 32-bit
        // maximum and cannot wrap, however long the text. Leading zeros are harmless: "00007"
        // gives 7.
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// Splits at '-' into at most `limit` pieces; the last piece keeps any further hyphens.
std::vector<std::string_view> split_hyphen(std::string_view text, std::size_t limit) {
    // The pieces are views into the caller's text and must not outlive it. With a limit of 4,
    // "2026-01-02-00001" gives "2026", "01", "02" and "00001"; empty pieces are kept, and
    // parse_u32 refuses them later.
    std::vector<std::string_view> pieces;
    while (pieces.size() + 1 < limit) {
        const std::size_t hyphen = text.find('-');
        if (hyphen == std::string_view::npos) break;
        pieces.push_back(text.substr(0, hyphen));
        text.remove_prefix(hyphen + 1);
    }
    pieces.push_back(text);
    return pieces;
}

bool is_leap_year(unsigned year) {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

unsigned days_in_month(unsigned year, unsigned month) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // `month` must be 1 to 12, since it indexes the table; parse_ymd tests that before it calls
    // here.
    return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// The stem of a name ending in ".jsonl" or ".JSONL".
std::optional<std::string_view> segment_stem(std::string_view name) {
    if (name.ends_with(kSegmentSuffix) || name.ends_with(kSegmentSuffixUpper)) {
        // Both spellings of the suffix have the same length, so one subtraction serves for either.
        return name.substr(0, name.size() - kSegmentSuffix.size());
    }
    return std::nullopt;
}

// The date of "Y-M-D-XXXXX" when the four-piece split gives a date and a five-character fourth piece.
std::optional<LtrDate> date_of_four_pieces(std::string_view text, std::vector<std::string_view>& pieces) {
    // `pieces` is also a result: on success the caller reads the fourth piece from it, the counter
    // in a dated name or the time in form A. For "2026-01-02-00001", 16 characters less 5 and the
    // hyphen leave "2026-01-02".
    pieces = split_hyphen(text, 4);
    if (pieces.size() != 4 || pieces[3].size() != 5) return std::nullopt;
    // The first three pieces joined again are the text before the third hyphen.
    return parse_ymd(text.substr(0, text.size() - pieces[3].size() - 1));
}

struct FileStat {
    bool regular = false;
    bool directory = false;
    std::uint64_t size = 0;
};

// stat(2), following symbolic links; a path that cannot be examined counts as absent.
FileStat stat_following(const fs::path& path) {
    // Callers need only know whether something usable is there, so an error gives a result with
    // both flags false.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return {S_ISREG(st.st_mode), S_ISDIR(st.st_mode), static_cast<std::uint64_t>(st.st_size)};
}

// Form A: "2026-01-02 - 10.30 - JSONL.jsonl" (counter 1), "... - JSONL7.jsonl" (counter 7, at least 2).
std::optional<LtrSegmentName> legacy_form_a(std::string_view name) {
    const auto stem = segment_stem(name);
    if (!stem) return std::nullopt;
    // Spaced hyphens are closed up so that the ordinary split works: "2026-01-02 - 10.30 - JSONL7"
    // becomes "2026-01-02-10.30-JSONL7". The marker is then at 16, the text before it splits into
    // four pieces with the five-character "10.30" last, and the suffix "7" is the counter.
    std::string joined;
    for (std::size_t i = 0; i < stem->size();) {
        if (stem->substr(i, 3) == " - ") {
            joined.push_back('-');
            i += 3;
        } else {
            joined.push_back((*stem)[i++]);
        }
    }
    const std::size_t marker = joined.rfind(kFormAMarker);
    if (marker == std::string::npos) return std::nullopt;
    const std::string_view text = joined;
    std::vector<std::string_view> pieces;
    const auto date = date_of_four_pieces(text.substr(0, marker), pieces);
    if (!date) return std::nullopt;
    const std::string_view suffix = text.substr(marker + kFormAMarker.size());
    // The time of day is not carried over, so two unnumbered files of one day both map to counter
    // 1; migrate_ltr_names refuses the second one instead of replacing the first.
    if (suffix.empty()) return LtrSegmentName{*date, 1};
    const auto counter = parse_u32(suffix);
    if (!counter || *counter < 2) return std::nullopt;
    return LtrSegmentName{*date, *counter};
}

// Form B: YEAR/MONTH/DAY/third-party-secrets-N.jsonl with N from 1.
std::optional<LtrSegmentName> legacy_form_b(const fs::path& file, std::string_view name) {
    // The prefix takes 20 characters and the suffix 6, so a shorter name could not hold both and
    // the length computed below would wrap. A name of exactly 26 has an empty counter, which
    // parse_u32 refuses.
    if (name.size() <= 25 || !name.starts_with(kFormBPrefix) || !name.ends_with(kSegmentSuffix)) {
        return std::nullopt;
    }
    const auto counter = parse_u32(
        name.substr(kFormBPrefix.size(), name.size() - kFormBPrefix.size() - kSegmentSuffix.size()));
    if (!counter || *counter == 0) return std::nullopt;
    const fs::path day_dir = file.parent_path();
    const fs::path month_dir = day_dir.parent_path();
    const fs::path year_dir = month_dir.parent_path();
    if (!day_dir.has_filename() || !month_dir.has_filename() || !year_dir.has_filename()) return std::nullopt;
    const std::string day = day_dir.filename().native();
    const std::string month = month_dir.filename().native();
    const std::string year = year_dir.filename().native();
    if (!is_valid_utf8(day) || !is_valid_utf8(month) || !is_valid_utf8(year)) return std::nullopt;
    // Going through parse_ymd applies the calendar check and accepts unpadded folders: 2026/1/2 is
    // 2026-01-02. A hyphen inside a folder name makes a fourth piece and is refused.
    const auto date = parse_ymd(year + "-" + month + "-" + day);
    if (!date) return std::nullopt;
    return LtrSegmentName{*date, *counter};
}

// Removes the folders a move emptied, from `dir` up to (not including) the segment folder. A folder
// holding anything but ".DS_Store" stops the walk; failures are of no consequence and ignored.
void prune_emptied(fs::path dir, const fs::path& segments) {
    // A file that lay directly in the segment folder ends the loop at once, so that folder is
    // never removed.
    while (!dir.empty() && dir != segments) {
        auto names = list_directory(dir);
        if (!names) return;
        for (const std::string& entry : *names) {
            if (entry != kDsStore) return;
        }
        // rmdir takes only empty folders, so the one entry tolerated above has to go first.
        if (!names->empty()) ::unlink((dir / kDsStore).c_str());
        ::rmdir(dir.c_str());
        // The result of rmdir needs no check: a folder that could not be removed shows up in its
        // parent's listing and stops the walk there.
        fs::path parent = dir.parent_path();
        if (parent == dir) return;
        dir = std::move(parent);
    }
}

}  // namespace

fs::path ltr_dir(const fs::path& persist_root) {
    return persist_root / names::kLtr;
}

fs::path segment_dir(const fs::path& persist_root) {
    return ltr_dir(persist_root) / names::kLtrCurrent;
}

std::string ltr_jsonl_file_name(LtrDate date, std::uint32_t counter) {
    // A four-digit year and a ten-digit counter make 27 characters, so the buffer has room to
    // spare. The zero padding makes byte order follow date and then counter: "-00002" sorts before
    // "-00010".
    char name[40];
    const int n = std::snprintf(name, sizeof name, "%04u-%02u-%02u-%05u.jsonl", unsigned{date.year},
                                unsigned{date.month}, unsigned{date.day}, counter);
    return std::string(name, static_cast<std::size_t>(n));
}

std::optional<LtrDate> parse_ymd(std::string_view text) {
    // One piece more than a date has is asked for, so that "2026-01-02-3" yields four pieces and
    // is refused, not read with "02-3" as its day.
    const auto pieces = split_hyphen(text, 4);
    if (pieces.size() != 3) return std::nullopt;
    const auto year = parse_u32(pieces[0]);
    const auto month = parse_u32(pieces[1]);
    const auto day = parse_u32(pieces[2]);
    if (!year || !month || !day) return std::nullopt;
    // The order of the tests matters: the month is known to be in range before days_in_month uses
    // it. 2024-02-29 passes and 2023-02-29 does not; the limit on the year keeps it to four
    // digits.
    if (*year > 9999 || *month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month)) {
        return std::nullopt;
    }
    return LtrDate{static_cast<std::uint16_t>(*year), static_cast<std::uint8_t>(*month),
                   static_cast<std::uint8_t>(*day)};
}

std::optional<LtrSegmentName> parse_ltr_jsonl_name(std::string_view file_name) {
    const auto stem = segment_stem(file_name);
    if (!stem) return std::nullopt;
    std::vector<std::string_view> pieces;
    const auto date = date_of_four_pieces(*stem, pieces);
    if (!date) return std::nullopt;
    // The counter must be a number, which keeps names such as "2026-01-02-10.30.jsonl" from
    // passing as dated. Zero is accepted here, though new dates start at 1.
    const auto counter = parse_u32(pieces[3]);
    if (!counter) return std::nullopt;
    return LtrSegmentName{*date, *counter};
}

LtrDate local_date(std::chrono::system_clock::time_point now) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm parts{};
    // UTC stands in when the local time cannot be worked out; if both conversions fail, the result
    // is a default LtrDate.
    if (::localtime_r(&seconds, &parts) == nullptr && ::gmtime_r(&seconds, &parts) == nullptr) return {};
    // tm_year counts from 1900 and tm_mon from 0, so 126 and 0 mean January 2026.
    return LtrDate{static_cast<std::uint16_t>(parts.tm_year + 1900),
                   static_cast<std::uint8_t>(parts.tm_mon + 1), static_cast<std::uint8_t>(parts.tm_mday)};
}

namespace {

// Where a walk also finds the segment folder's tip: the folder, and what the tip is set to.
struct TipWanted {
    // Both members are references, so the caller's path and tip must outlive the walk.
    const fs::path& segments;
    std::optional<SegmentFolderTip>& tip;
};

// The entries of the folder `path`, open at `dir`, each examined relative to it (stat(2) following
// links, as for the path itself): cheaper than resolving every path from the root again.
Result<void> walk_folder(const fs::path& path, int dir, std::vector<StampedPath>& out,
                         std::vector<StampedPath>* folders, const TipWanted* wanted) {
    const std::vector<std::string> names = TRY(list_directory_at(dir));
    // The tip comes from the same listing the walk uses, so both see the same names. The folder is
    // recognised by its path as spelled, so the walk must start from a path that leads to
    // `segments` in the same spelling.
    if (wanted != nullptr && path == wanted->segments) wanted->tip = segment_folder_tip(path, names);
    for (const std::string& name : names) {
        struct stat st {};
        // An entry that vanished since the listing, or a link leading nowhere, is passed over.
        if (::fstatat(dir, name.c_str(), &st, 0) != 0) continue;
        if (S_ISREG(st.st_mode)) {
            if (!name.ends_with(kSegmentSuffix)) continue;
            fs::path file = path / name;
            // The suffix test above is cheap and avoids building a path for other files; this one
            // also drops a file named just ".jsonl", which std::filesystem regards as having no
            // extension.
            if (file.extension() == kSegmentSuffix) out.push_back({std::move(file), stamp_of(st)});
        } else if (S_ISDIR(st.st_mode)) {
            fs::path folder = path / name;
            // The stamp is taken before the folder's entries are read, so a change made during the
            // listing falls after the stamp and is not hidden by it.
            if (folders != nullptr) folders->push_back({folder, stamp_of(st)});
            const int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            // Unlike a failed stat, a folder that is there but cannot be opened ends the walk:
            // skipping it would pass off a partial list of the log's files as the whole.
            if (sub < 0) return fail_errno();
            const UniqueFd owned(sub);
            TRY(walk_folder(folder, owned.get(), out, folders, wanted));
        }
    }
    return {};
}

Result<void> walk_jsonl(const fs::path& path, std::vector<StampedPath>& out,
                        std::vector<StampedPath>* folders, const TipWanted* wanted) {
    struct stat st {};
    // A path that cannot be examined yields no files and no error, so a log not yet begun reads as
    // empty.
    if (::stat(path.c_str(), &st) != 0) return {};
    if (S_ISREG(st.st_mode)) {
        if (path.extension() == kSegmentSuffix) out.push_back({path, stamp_of(st)});
        return {};
    }
    if (!S_ISDIR(st.st_mode)) return {};
    if (folders != nullptr) folders->push_back({path, stamp_of(st)});
    const UniqueFd dir = TRY(sys_open(path.c_str(), O_RDONLY | O_DIRECTORY));
    return walk_folder(path, dir.get(), out, folders, wanted);
}

}  // namespace

Result<void> collect_jsonl(const fs::path& path, std::vector<StampedPath>& out) {
    return walk_jsonl(path, out, nullptr, nullptr);
}

Result<void> collect_jsonl(const fs::path& path, std::vector<StampedPath>& out,
                           std::vector<StampedPath>& folders) {
    return walk_jsonl(path, out, &folders, nullptr);
}

Result<void> collect_jsonl(const fs::path& path, std::vector<StampedPath>& out,
                           std::vector<StampedPath>& folders, const fs::path& segments,
                           std::optional<SegmentFolderTip>& tip) {
    // Cleared first, so a tip left from an earlier call cannot survive a walk that never reaches
    // `segments`.
    tip.reset();
    const TipWanted wanted{segments, tip};
    return walk_jsonl(path, out, &folders, &wanted);
}

Result<void> collect_jsonl(const fs::path& path, std::vector<fs::path>& out) {
    // Gathered apart first, so `out` is untouched when the walk fails; on success the paths are
    // added after what it already holds.
    std::vector<StampedPath> stamped;
    TRY(collect_jsonl(path, stamped));
    out.reserve(out.size() + stamped.size());
    for (StampedPath& file : stamped) out.push_back(std::move(file.path));
    return {};
}

std::optional<SegmentFolderTip> segment_folder_tip(const fs::path& segments,
                                                   const std::vector<std::string>& names) {
    const std::string* newest_name = nullptr;
    LtrSegmentName newest;
    for (const std::string& name : names) {
        if (!is_valid_utf8(name)) continue;
        const auto dated = parse_ltr_jsonl_name(name);
        // The first dated name is taken whatever its value, since `newest` holds nothing
        // meaningful yet. On a tie, as between the ".jsonl" and ".JSONL" spellings of one name,
        // the later in the listing wins.
        if (dated && (newest_name == nullptr || *dated >= newest)) {
            newest = *dated;
            newest_name = &name;
        }
    }
    if (newest_name == nullptr) return std::nullopt;
    SegmentFolderTip tip;
    tip.name = newest;
    struct stat st {};
    if (::stat((segments / *newest_name).c_str(), &st) != 0) {
        // A name whose file is gone, or a link to nothing, is no error: the tip stays not regular,
        // and next_segment_path offers the same date and counter again. Other errors are kept for
        // next_segment_path to report.
        if (errno != ENOENT) tip.stat_error = errno;
    } else if (S_ISREG(st.st_mode)) {
        tip.regular = true;
        tip.size = static_cast<std::uint64_t>(st.st_size);
    }
    return tip;
}

Result<fs::path> next_segment_path(const fs::path& segments, const std::optional<SegmentFolderTip>& tip,
                                   LtrDate today) {
    // A date that went back (a time zone further west, a clock set back) keeps the newest segment's:
    // the log is read in name order, and a frame must follow the one before it.
    if (!tip || tip->name.date < today) return segments / ltr_jsonl_file_name(today, 1);
    // With a tip of 2026-01-02 and counter 3, a call on 2026-01-03 has already returned counter 1
    // of the new day; one on 2026-01-02 or earlier goes on with 3, or with 4 once that file is
    // full.
    std::uint32_t counter = tip->name.counter;
    // Only a candidate that is not there is new; one that cannot be examined is an error, not a
    // fresh segment to begin.
    if (tip->stat_error != 0) return fail(os_error_text(tip->stat_error));
    // The size is that of the file as it stands, without the frame to come, so a segment can end
    // up above the limit. At the largest counter the full segment is kept, because adding one
    // would wrap to 0.
    if (tip->regular && tip->size >= kSegmentRollOverSize &&
        counter < std::numeric_limits<std::uint32_t>::max()) {
        ++counter;
    }
    return segments / ltr_jsonl_file_name(tip->name.date, counter);
}

Result<fs::path> today_segment_path(const fs::path& persist_root, std::chrono::system_clock::time_point now) {
    // A legacy file may lie in a subfolder, where the tip does not look; migrated first, its date
    // and counter take part in the choice.
    TRY(migrate_ltr_names(persist_root));
    return choose_today_segment(persist_root, now);
}

Result<fs::path> choose_today_segment(const fs::path& persist_root,
                                      std::chrono::system_clock::time_point now) {
    const fs::path segments = segment_dir(persist_root);
    // Made before the listing, so that a new store gives an empty folder, hence no tip and counter
    // 1, instead of an error.
    TRY(create_private_dirs(segments));
    return next_segment_path(segments, segment_folder_tip(segments, TRY(list_directory(segments))),
                             local_date(now));
}

namespace {

// The files collect_jsonl would find below the folder `path` (open at `dir`) whose names are not
// dated names: the only ones a migration may move. The folder's entry types spare a stat(2) of
// every regular file (a link, or a type the file system does not tell, is examined as ever), so
// that a segment folder of dated names costs one listing.
Result<void> collect_undated(const fs::path& path, int dir, std::vector<fs::path>& out) {
    // fdopendir takes over the descriptor it is given and closedir closes it, while `dir` stays
    // the caller's. The duplicate shares its read position with `dir`, so `dir` should not be
    // listed again afterwards without a rewind.
    const int own = ::dup(dir);
    if (own < 0) return fail_errno();
    DIR* const stream = ::fdopendir(own);
    if (stream == nullptr) {
        // Saved at once, because close may overwrite errno.
        const int error = errno;
        ::close(own);
        return fail(os_error_text(error));
    }
    const struct Closer {
        DIR* stream;
        ~Closer() { ::closedir(stream); }
    } closer{stream};
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart;
        // it is reset on each round because the calls below may leave a value in it.
        errno = 0;
        const dirent* entry = ::readdir(stream);
        if (entry == nullptr) {
            if (errno != 0) return fail_errno();
            return {};
        }
        const std::string_view name = entry->d_name;
        // Following these would send the recursion round the same folders for ever.
        if (name == "." || name == "..") continue;
        unsigned char type = entry->d_type;
        if (type == DT_REG && (!name.ends_with(kSegmentSuffix) || parse_ltr_jsonl_name(name))) continue;
        if (type != DT_REG && type != DT_DIR) {
            struct stat st {};
            if (::fstatat(dir, entry->d_name, &st, 0) != 0) continue;
            // From here a link counts as what it leads to; sockets, devices and the like become
            // DT_UNKNOWN and match neither branch.
            type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
        }
        if (type == DT_REG) {
            fs::path file = path / std::string(name);
            if (file.extension() == kSegmentSuffix) out.push_back(std::move(file));
        } else if (type == DT_DIR) {
            const int sub = ::openat(dir, entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (sub < 0) return fail_errno();
            const UniqueFd owned(sub);
            TRY(collect_undated(path / std::string(name), owned.get(), out));
        }
    }
}

}  // namespace

Result<void> migrate_ltr_names(const fs::path& persist_root) {
    const fs::path segments = segment_dir(persist_root);
    // Before the segment folder exists there is nothing to rename, which counts as success.
    if (!stat_following(segments).directory) return {};
    // All candidates are gathered, and the folder closed, before the first rename, so that moves
    // do not alter folders while they are being read.
    std::vector<fs::path> files;
    {
        const UniqueFd dir = TRY(sys_open(segments.c_str(), O_RDONLY | O_DIRECTORY));
        TRY(collect_undated(segments, dir.get(), files));
    }

    for (const fs::path& file : files) {
        const std::string name = file.filename().native();
        // The name is tested again because collect_undated skips dated names only for entries
        // listed as regular files: a link with a dated name still arrives here and is left where
        // it is.
        if (!is_valid_utf8(name) || parse_ltr_jsonl_name(name)) continue;
        auto legacy = legacy_form_a(name);
        if (!legacy) legacy = legacy_form_b(file, name);
        // A name of neither older form is left alone, without an error.
        if (!legacy) continue;

        TRY(create_private_dirs(segments));
        const fs::path target = segments / ltr_jsonl_file_name(legacy->date, legacy->counter);
        if (target == file) continue;
        // rename would silently replace a file of that name and lose its frames. Files moved
        // earlier in the loop stay moved; a later run passes them by, as their names are dated
        // now.
        if (entry_exists(target)) return fail(std::string(kLtrNameTaken));
        if (::rename(file.c_str(), target.c_str()) != 0) return fail_errno();
        prune_emptied(file.parent_path(), segments);
    }
    return {};
}

}  // namespace zvm::install
