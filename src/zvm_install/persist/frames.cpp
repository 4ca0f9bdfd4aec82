#include "zvm_install/persist/frames.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>

#include "base/bytes.hpp"
#include "base/fileio.hpp"
#include "base/hex.hpp"
#include "base/json_scan.hpp"
#include "base/os_error.hpp"
#include "base/sha256.hpp"
#include "base/utf8.hpp"
#include "zvm_install/foundation/crypto.hpp"
#include "zvm_install/persist/segments.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;

using DigestText = std::array<char, kSha256HexSize>;

// One bit per frame member; a line must name each exactly once.
constexpr unsigned kSchemaBit = 1;
constexpr unsigned kVersionBit = 2;
constexpr unsigned kSequenceBit = 4;
constexpr unsigned kPreviousBit = 8;
constexpr unsigned kNonceBit = 16;
constexpr unsigned kCiphertextBit = 32;
constexpr unsigned kAllMembers = 63;

unsigned member_bit(std::string_view name) noexcept {
    switch (name.size()) {
        case 6:
            return name == "schema" ? kSchemaBit : 0;
        case 7:
            return name == "version" ? kVersionBit : 0;
        case 8:
            return name == "sequence" ? kSequenceBit : 0;
        case 9:
            return name == "nonce_b64" ? kNonceBit : 0;
        case 14:
            return name == "ciphertext_b64" ? kCiphertextBit : 0;
        case 15:
            return name == "previous_digest" ? kPreviousBit : 0;
        default:
            return 0;
    }
}

// The members' names in the order of the compact form, as that form writes them.
struct CompactName {
    std::string_view quoted;  // the name in quotes and the ':' after it
    unsigned bit;
};
constexpr std::array<CompactName, 6> kCompactNames{{
    {"\"schema\":", kSchemaBit},
    {"\"version\":", kVersionBit},
    {"\"sequence\":", kSequenceBit},
    {"\"previous_digest\":", kPreviousBit},
    {"\"nonce_b64\":", kNonceBit},
    {"\"ciphertext_b64\":", kCiphertextBit},
}};

// Buffers reused from line to line, and what the reader learnt about the line.
struct LineScratch {
    std::string name;                      // a member name that needed unescaping
    std::vector<std::string> other_names;  // names of members other than the six, for duplicates
    unsigned plain = 0;    // bits of the string members written without escapes: they need none
    bool in_order = true;  // the six members alone, in the order of the compact form
};

bool read_string_member(json_scan::Scanner& scanner, unsigned bit, std::string& out, LineScratch& scratch) {
    std::string_view raw;
    bool escaped = false;
    if (!scanner.raw_string(raw, escaped)) return false;
    if (!escaped) {
        out.assign(raw);
        scratch.plain |= bit;
        return true;
    }
    out.clear();
    return json_scan::Scanner::decode_escapes(raw, [&out](std::string_view piece) { out.append(piece); });
}

bool read_member(json_scan::Scanner& scanner, unsigned bit, LtrFrame& frame, LineScratch& scratch) {
    std::uint64_t number = 0;
    switch (bit) {
        case kSchemaBit:
            return read_string_member(scanner, bit, frame.schema, scratch);
        case kPreviousBit:
            return read_string_member(scanner, bit, frame.previous_digest, scratch);
        case kNonceBit:
            return read_string_member(scanner, bit, frame.nonce_b64, scratch);
        case kCiphertextBit:
            return read_string_member(scanner, bit, frame.ciphertext_b64, scratch);
        case kVersionBit:
            if (scanner.number(number) != json_scan::NumberKind::unsigned_integer ||
                number > std::numeric_limits<std::uint32_t>::max()) {
                return false;
            }
            frame.version = static_cast<std::uint32_t>(number);
            return true;
        case kSequenceBit:
            if (scanner.number(number) != json_scan::NumberKind::unsigned_integer) return false;
            frame.sequence = number;
            return true;
        default:
            return false;
    }
}

// The strict frame reader: fills `frame` from one line, or returns false.
bool parse_frame_line(std::string_view line, LtrFrame& frame, LineScratch& scratch) {
    json_scan::Scanner scanner(line);
    if (!scanner.consume('{')) return false;
    unsigned seen = 0;
    scratch.other_names.clear();
    scratch.plain = 0;
    scratch.in_order = true;
    if (scanner.consume('}')) return false;
    std::size_t member = 0;
    do {
        // The usual line is the compact form: each name, quoted and followed by ':', where that form
        // puts it.
        if (member < kCompactNames.size() && scanner.consume_literal(kCompactNames[member].quoted)) {
            const unsigned bit = kCompactNames[member++].bit;  // in order, and not seen before
            if (!read_member(scanner, bit, frame, scratch)) return false;
            seen |= bit;
            continue;
        }
        member = kCompactNames.size();
        std::string_view name;
        bool escaped = false;
        if (!scanner.raw_string(name, escaped)) return false;
        if (escaped) {
            scratch.name.clear();
            if (!json_scan::Scanner::decode_escapes(name,
                                                    [&](std::string_view p) { scratch.name.append(p); }))
                return false;
            name = scratch.name;
        }
        if (!scanner.consume(':')) return false;
        if (const unsigned bit = member_bit(name)) {
            if ((seen & bit) != 0 || !read_member(scanner, bit, frame, scratch)) return false;
            // The bits rise in the order of the compact form.
            if (bit < seen) scratch.in_order = false;
            seen |= bit;
            continue;
        }
        scratch.in_order = false;
        auto& others = scratch.other_names;
        if (std::find(others.begin(), others.end(), name) != others.end()) return false;
        others.emplace_back(name);
        if (!scanner.skip_value(1)) return false;
    } while (scanner.consume(','));
    return scanner.consume('}') && scanner.at_end() && seen == kAllMembers;
}

template <class Int>
void append_decimal(std::string& out, Int value) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

// A string member; one known to need no escapes is copied as it is.
void write_text(std::string& out, const std::string& text, bool plain) {
    if (!plain) return json_scan::write_string(out, text);
    out.push_back('"');
    out.append(text);
    out.push_back('"');
}

// The compact form; every string must be valid UTF-8 (the public writer checks that first). `plain`
// has the bits of the string members known to need no escapes.
void write_frame_json(const LtrFrame& frame, std::string& out, unsigned plain = 0) {
    out.append("{\"schema\":");
    write_text(out, frame.schema, (plain & kSchemaBit) != 0);
    out.append(",\"version\":");
    append_decimal(out, frame.version);
    out.append(",\"sequence\":");
    append_decimal(out, frame.sequence);
    out.append(",\"previous_digest\":");
    write_text(out, frame.previous_digest, (plain & kPreviousBit) != 0);
    out.append(",\"nonce_b64\":");
    write_text(out, frame.nonce_b64, (plain & kNonceBit) != 0);
    out.append(",\"ciphertext_b64\":");
    write_text(out, frame.ciphertext_b64, (plain & kCiphertextBit) != 0);
    out.push_back('}');
}

template <class Int>
std::size_t decimal_size(Int value) {
    char digits[24];
    return static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, value).ptr - digits);
}

// Whether `line`, just read into `frame`, is already the frame's compact form byte for byte, so that
// it can be hashed as it is. It is when the six members came alone and in order, no string needed
// escapes and the line is exactly as long as the compact form: every other token of the compact form
// is fixed, the numbers were plain digits (the reader takes nothing else, and JSON allows no leading
// zeros), so any white space or escaped name would have made the line longer.
bool is_compact_line(std::string_view line, const LtrFrame& frame, const LineScratch& scratch) {
    static constexpr std::size_t kFixed =
        std::string_view(
            R"({"schema":"","version":,"sequence":,"previous_digest":"","nonce_b64":"","ciphertext_b64":""})")
            .size();
    constexpr unsigned kAllStrings = kSchemaBit | kPreviousBit | kNonceBit | kCiphertextBit;
    if (!scratch.in_order || scratch.plain != kAllStrings) return false;
    return line.size() == kFixed + frame.schema.size() + decimal_size(frame.version) +
                              decimal_size(frame.sequence) + frame.previous_digest.size() +
                              frame.nonce_b64.size() + frame.ciphertext_b64.size();
}

// No valid frame line is shorter than this: every member present, the schema and a 64-digit
// previous digest written out, one-digit version and sequence, empty nonce and ciphertext.
constexpr std::size_t kShortestFrameLine =
    std::string_view(
        R"({"schema":"","version":1,"sequence":1,"previous_digest":"","nonce_b64":"","ciphertext_b64":""})")
        .size() +
    kLtrFrameSchema.size() + kSha256HexSize;

DigestText zero_digest() {
    DigestText text;
    std::copy(kZeroDigest.begin(), kZeroDigest.end(), text.begin());
    return text;
}

std::string_view as_view(const DigestText& text) {
    return {text.data(), text.size()};
}

// Whether `a` is read before `b`: two dated segment names by date and counter, any other pair by
// path, component by component.
bool reads_before(const LtrLogFile& a, const LtrLogFile& b) {
    if (a.dated && b.dated) return *a.dated < *b.dated;
    return a.path < b.path;
}

// The files of the log in reading order, each stamped as the walk found it, with what the walk
// found on the way when it was asked to stamp the folders.
struct LogListing {
    std::vector<LtrLogFile> files;
    // The folders walked, each stamped before it was listed; none when a change to one of them might
    // not show in its stamp yet, or when not asked for.
    std::vector<StampedPath> folders;
    std::optional<SegmentFolderTip> segment_tip;
};

Result<LogListing> ordered_log_files(const fs::path& persist_root, bool stamp_folders) {
    LogListing listing;
    std::vector<StampedPath> paths;
    if (stamp_folders) {
        const std::int64_t clock_before = file_clock_now_ns();
        TRY(collect_jsonl(ltr_dir(persist_root), paths, listing.folders, segment_dir(persist_root),
                          listing.segment_tip));
        if (!std::all_of(listing.folders.begin(), listing.folders.end(), [&](const StampedPath& folder) {
                return stamp_settled(folder.stamp, clock_before);
            })) {
            listing.folders.clear();
        }
    } else {
        TRY(collect_jsonl(ltr_dir(persist_root), paths));
    }
    // Directory order is arbitrary; starting from path order makes the result independent of it
    // where the comparison below leaves files unordered (equal dates and counters in two folders).
    // (Any fixed order serves here; the bytes of the whole path are the cheapest to compare.)
    std::sort(paths.begin(), paths.end(),
              [](const StampedPath& a, const StampedPath& b) { return a.path.native() < b.path.native(); });
    std::vector<LtrLogFile>& files = listing.files;
    files.reserve(paths.size());
    for (StampedPath& file : paths) {
        auto dated = parse_ltr_jsonl_name(file.path.filename().native());
        files.push_back({std::move(file.path), dated, file.stamp});
    }
    std::stable_sort(files.begin(), files.end(), reads_before);
    return listing;
}

// The length of the part of `text` that is whole lines: up to and including its last line feed.
std::size_t whole_lines_size(std::string_view text) {
    const std::size_t feed = text.rfind('\n');
    return feed == std::string_view::npos ? 0 : feed + 1;
}

// Where a verifying pass begins: at a file and an offset in it, with the chain as it stands there.
struct PassStart {
    std::size_t file = 0;
    std::uint64_t offset = 0;
    DigestText tip = zero_digest();
    std::uint64_t expected_sequence = 1;
};

// The digest of a frame just read from `line`: the line itself when it is the compact form.
void digest_frame(std::string_view line, const LtrFrame& frame, const LineScratch& scratch,
                  std::string& compact, DigestText& out) {
    std::string_view hashed = line;
    if (!is_compact_line(line, frame, scratch)) {
        compact.clear();
        write_frame_json(frame, compact, scratch.plain);
        hashed = compact;
    }
    hex_encode_to(sha256(byte_view(hashed)), out.data());
}

// One verifying pass over `listing.files`, the log in reading order, from `start` on (the files
// before it are not read and keep the stamps of the listing). Each frame, once its place in the
// chain is verified, is handed to `visit` when that is given. One frame and one file buffer serve
// the whole pass.
Result<LtrChainHead> verify_files(LogListing listing, const LtrFrameVisitor* visit,
                                  const PassStart& begin = {}) {
    std::vector<LtrLogFile>& files = listing.files;
    DigestText tip = begin.tip;
    std::uint64_t expected_sequence = begin.expected_sequence;
    std::size_t last_frame_file = begin.expected_sequence > 1 ? begin.file : 0;
    std::uint64_t last_frame_end = begin.expected_sequence > 1 ? begin.offset : 0;
    LtrFrame frame;
    LineScratch scratch;
    std::string compact;
    compact.reserve(1024);
    std::string text;
    std::uint64_t newest_whole_bytes = 0;

    for (std::size_t index = begin.file; index < files.size(); ++index) {
        LtrLogFile& file = files[index];
        file.stamp = TRY(read_file_into(file.path, text));
        std::string_view lines = text;
        // A last line of the newest file without its line feed was never acknowledged: it is no
        // part of the log.
        if (index + 1 == files.size()) {
            lines = lines.substr(0, whole_lines_size(lines));
            newest_whole_bytes = lines.size();
        }
        std::size_t start = index == begin.file ? static_cast<std::size_t>(begin.offset) : 0;
        if (start > lines.size()) return fail(std::string(kLtrChainBroken));  // the file shrank meanwhile
        if (!is_valid_utf8(lines.substr(start))) return fail(os_error_text(EILSEQ));
        while (start < lines.size()) {
            const auto* feed =
                static_cast<const char*>(std::memchr(lines.data() + start, '\n', lines.size() - start));
            const std::size_t end =
                feed == nullptr ? lines.size() : static_cast<std::size_t>(feed - lines.data());
            std::string_view line(lines.data() + start, end - start);
            start = feed == nullptr ? end : end + 1;
            if (feed != nullptr && !line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (line.empty()) continue;

            if (!parse_frame_line(line, frame, scratch)) return fail(std::string(kCorruptLtrFrame));
            if (frame.schema != kLtrFrameSchema || frame.version != kLtrFrameVersion) {
                return fail(std::string(kUnsupportedLtrFrame));
            }
            if (frame.sequence != expected_sequence || frame.previous_digest != as_view(tip)) {
                return fail(std::string(kLtrChainBroken));
            }
            // The digest covers the values in compact form, not the line as it happens to be written
            // (though most often the line is that form already).
            digest_frame(line, frame, scratch, compact, tip);
            if (expected_sequence == std::numeric_limits<std::uint64_t>::max()) {
                return fail(std::string(kLtrSequenceOverflow));
            }
            ++expected_sequence;
            last_frame_file = index;
            last_frame_end = start;
            if (visit != nullptr) (*visit)(frame);
        }
    }
    LtrChainHead head;
    head.frames = expected_sequence - 1;
    head.last_digest.assign(as_view(tip));
    head.files = std::move(files);
    head.newest_whole_bytes = newest_whole_bytes;
    head.folders = std::move(listing.folders);
    head.segment_tip = std::move(listing.segment_tip);
    head.last_frame_file = last_frame_file;
    head.last_frame_end = last_frame_end;
    return head;
}

// `path` relative to the log folder `folder`, as positions name files. Every path of a listing begins
// with the log folder's path as the walk was given it, so most often that is the rest of its text.
std::string relative_to(const std::string& folder, const fs::path& path) {
    const std::string& text = path.native();
    if (text.size() > folder.size() && text.starts_with(folder) && text[folder.size()] == '/') {
        return text.substr(folder.size() + 1);
    }
    return path.lexically_relative(folder).native();
}

std::string log_relative(const fs::path& persist_root, const fs::path& path) {
    return relative_to(ltr_dir(persist_root).native(), path);
}

// Where `from` lies in the log `listing` holds, when it still does: its file in the place it names,
// the files before it as it found them (when it has their digest), and at its offset the end of a
// line that holds its frame. Nothing otherwise.
std::optional<PassStart> locate(const fs::path& persist_root, const LogListing& listing,
                                const LtrLogPosition& from) {
    const std::vector<LtrLogFile>& files = listing.files;
    if (from.frames == 0 || from.prior_files >= files.size() || from.last_digest.size() != kSha256HexSize) {
        return std::nullopt;
    }
    const std::size_t index = static_cast<std::size_t>(from.prior_files);
    if (log_relative(persist_root, files[index].path) != from.file) return std::nullopt;
    if (!from.prior_digest.empty() && prior_files_digest(persist_root, files, index) != from.prior_digest) {
        return std::nullopt;
    }
    std::string text;
    if (!read_file_into(files[index].path, text)) return std::nullopt;
    if (from.end == 0 || from.end > text.size() || text[from.end - 1] != '\n') return std::nullopt;
    const std::string_view before(text.data(), static_cast<std::size_t>(from.end) - 1);
    const std::size_t feed = before.rfind('\n');
    std::string_view line = feed == std::string_view::npos ? before : before.substr(feed + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    LtrFrame frame;
    LineScratch scratch;
    if (!parse_frame_line(line, frame, scratch) || frame.sequence != from.frames) return std::nullopt;
    std::string compact;
    PassStart start;
    digest_frame(line, frame, scratch, compact, start.tip);
    if (as_view(start.tip) != from.last_digest) return std::nullopt;
    if (from.frames == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    start.file = index;
    start.offset = from.end;
    start.expected_sequence = from.frames + 1;
    return start;
}

// Whether the log is still the one `head` describes, told without walking its folders: every
// folder keeps its stamp (so the log has the same files, none added, removed or renamed) and so
// does the newest file, the only one appends write. The older files are not stamped again here:
// one changed in place leaves the head's end the log's end, and every read verifies them.
bool head_still_holds(const LtrChainHead& head) {
    if (head.folders.empty()) return false;
    const auto same = [](const auto& entry) {
        const auto stamp = file_stamp(entry.path);
        return stamp && *stamp == entry.stamp;
    };
    return std::all_of(head.folders.begin(), head.folders.end(), same) &&
           (head.files.empty() || same(head.files.back()));
}

// Whether `files`, listed just now, are the files `head` was taken from, each as it was then.
bool unchanged_since(const LtrChainHead& head, const std::vector<LtrLogFile>& files) {
    return std::equal(files.begin(), files.end(), head.files.begin(), head.files.end(),
                      [](const LtrLogFile& a, const LtrLogFile& b) {
                          return a.stamp == b.stamp && a.path.native() == b.path.native();
                      });
}

// Moves `head` past a frame of digest `digest` whose line went to `target`, now stamped `stamp`. False
// when `target` is not the last file in reading order: then no head describes the log without
// reading it again.
bool advance_head(LtrChainHead& head, const fs::path& target, const FileStamp& stamp, std::string digest) {
    if (!head.files.empty() && head.files.back().path.native() == target.native()) {
        head.files.back().stamp = stamp;
    } else {
        LtrLogFile appended{target, parse_ltr_jsonl_name(target.filename().native()), stamp};
        for (const LtrLogFile& file : head.files) {
            if (file.path.native() == target.native() || !reads_before(file, appended) ||
                reads_before(appended, file)) {
                return false;
            }
        }
        head.files.push_back(std::move(appended));
        head.folders.clear();  // the new entry changed a folder: the next append walks again
    }
    // Appends go to the segment folder under dated names only, each at or after its tip.
    if (const auto& dated = head.files.back().dated) {
        head.segment_tip = SegmentFolderTip{*dated, stamp.size, true, 0};
    }
    ++head.frames;
    head.last_digest = std::move(digest);
    head.newest_whole_bytes = stamp.size;
    head.last_frame_file = head.files.size() - 1;
    head.last_frame_end = stamp.size;
    return true;
}

}  // namespace

Result<void> append_private_json_line(const fs::path& path, const LtrFrame& frame) {
    std::string line;
    TRY(append_ltr_frame_json(frame, line));
    TRY(append_private_line(path, line));
    return {};
}

Result<void> append_ltr_frame_json(const LtrFrame& frame, std::string& out) {
    for (const std::string* text :
         {&frame.schema, &frame.previous_digest, &frame.nonce_b64, &frame.ciphertext_b64}) {
        TRY(json_scan::check_writable(*text));
    }
    write_frame_json(frame, out);
    return {};
}

bool ltr_head_holds(const LtrChainHead& head) {
    return head_still_holds(head);
}

Result<std::string> frame_digest(const LtrFrame& frame) {
    std::string compact;
    TRY(append_ltr_frame_json(frame, compact));
    return sha256_hex(compact);
}

void write_ltr_aad(std::vector<std::uint8_t>& out, std::string_view founder_id, std::string_view log_label,
                   std::uint64_t sequence, std::string_view previous_digest) {
    char digits[24];
    const auto decimal = std::to_chars(digits, digits + sizeof digits, sequence);
    const std::string_view parts[] = {
        kLtrFrameSchema, founder_id, log_label,
        std::string_view(digits, static_cast<std::size_t>(decimal.ptr - digits)), previous_digest};
    std::size_t size = std::size(parts) - 1;  // the zero bytes between the parts
    for (const std::string_view part : parts) size += part.size();
    out.assign(size, 0);
    std::uint8_t* p = out.data();
    for (const std::string_view part : parts) {
        if (!part.empty()) std::memcpy(p, part.data(), part.size());
        p += part.size() + 1;  // the zero byte after it is already there
    }
}

std::vector<std::uint8_t> ltr_aad(std::string_view founder_id, std::string_view log_label,
                                  std::uint64_t sequence, std::string_view previous_digest) {
    std::vector<std::uint8_t> aad;
    write_ltr_aad(aad, founder_id, log_label, sequence, previous_digest);
    return aad;
}

Result<LtrFrame> parse_ltr_frame(std::string_view line) {
    LtrFrame frame;
    LineScratch scratch;
    if (!parse_frame_line(line, frame, scratch)) return fail(std::string(kCorruptLtrFrame));
    return frame;
}

Result<std::vector<LtrFrame>> read_ltr_frames(const fs::path& persist_root) {
    TRY(migrate_ltr_names(persist_root));
    LogListing listing = TRY(ordered_log_files(persist_root, false));
    // An upper bound on the frame count: the vector never regrows (moving every frame), and the part
    // of it no frame fills is never touched.
    std::uint64_t bytes = 0;
    for (const LtrLogFile& file : listing.files) bytes += file.stamp.size;
    std::vector<LtrFrame> frames;
    frames.reserve(static_cast<std::size_t>(bytes / kShortestFrameLine));
    const LtrFrameVisitor keep = [&frames](LtrFrame& frame) { frames.push_back(std::move(frame)); };
    TRY(verify_files(std::move(listing), &keep));
    return frames;
}

Result<LtrChainHead> scan_ltr_log(const fs::path& persist_root, const LtrFrameVisitor& visit) {
    TRY(migrate_ltr_names(persist_root));
    LogListing listing = TRY(ordered_log_files(persist_root, true));
    return verify_files(std::move(listing), visit ? &visit : nullptr);
}

std::string prior_files_digest(const fs::path& persist_root, const std::vector<LtrLogFile>& files,
                               std::size_t count) {
    Sha256 hasher;
    std::string entry;
    const std::string folder = ltr_dir(persist_root).native();
    for (std::size_t i = 0; i < count && i < files.size(); ++i) {
        const LtrLogFile& file = files[i];
        entry = relative_to(folder, file.path);
        entry.push_back('\0');
        append_decimal(entry, file.stamp.inode);
        entry.push_back('\0');
        append_decimal(entry, file.stamp.size);
        entry.push_back('\0');
        append_decimal(entry, file.stamp.modified_ns);
        entry.push_back('\n');
        hasher.update(byte_view(entry));
    }
    return hasher.finish_hex();
}

LtrLogPosition position_of(const fs::path& persist_root, const LtrChainHead& head, PriorFiles prior) {
    LtrLogPosition position;
    position.frames = head.frames;
    position.last_digest = head.last_digest;
    if (head.last_frame_file < head.files.size()) {
        position.file = log_relative(persist_root, head.files[head.last_frame_file].path);
    }
    position.end = head.last_frame_end;
    position.prior_files = head.last_frame_file;
    if (prior == PriorFiles::digested) {
        position.prior_digest = prior_files_digest(persist_root, head.files, head.last_frame_file);
    }
    return position;
}

Result<LtrChainHead> resume_ltr_log(const fs::path& persist_root, const LtrLogPosition& from,
                                    const LtrFrameVisitor& visit, LtrResume* how) {
    TRY(migrate_ltr_names(persist_root));
    LogListing listing = TRY(ordered_log_files(persist_root, true));
    const std::optional<PassStart> start = locate(persist_root, listing, from);
    if (how != nullptr) *how = start ? LtrResume::from_position : LtrResume::whole_log;
    return verify_files(std::move(listing), visit ? &visit : nullptr, start.value_or(PassStart{}));
}

Result<void> append_ltr_frame(const fs::path& persist_root, std::string_view founder_id, const Key32& key,
                              std::span<const std::uint8_t> payload,
                              std::chrono::system_clock::time_point now, std::optional<LtrChainHead>& head,
                              LtrAppendedFrame* appended) {
    // Whatever happens below, the head given is spent: only a successful append leaves a new one.
    std::optional<LtrChainHead> given = std::exchange(head, std::nullopt);
    LtrChainHead tip;
    if (given && head_still_holds(*given)) {
        // No folder changed since the walk that followed the last migration: nothing to migrate, and
        // the segment folder holds what the head's tip says.
        tip = std::move(*given);
    } else {
        TRY(migrate_ltr_names(persist_root));
        TRY(create_private_dirs(segment_dir(persist_root)));
        LogListing listing = TRY(ordered_log_files(persist_root, true));
        if (given && unchanged_since(*given, listing.files)) {
            tip = std::move(*given);
            tip.folders = std::move(listing.folders);
            tip.segment_tip = std::move(listing.segment_tip);
        } else {
            tip = TRY(verify_files(std::move(listing), nullptr));
        }
    }
    if (!tip.files.empty() && tip.newest_whole_bytes < tip.files.back().stamp.size) {
        tip.files.back().stamp = TRY(truncate_file(tip.files.back().path, tip.newest_whole_bytes));
        if (tip.segment_tip && tip.files.back().dated == tip.segment_tip->name) {
            tip.segment_tip->size = tip.newest_whole_bytes;
        }
    }

    LtrFrame frame;
    frame.schema = kLtrFrameSchema;
    frame.version = kLtrFrameVersion;
    frame.sequence = tip.frames + 1;
    frame.previous_digest = tip.last_digest;
    EncryptedPair sealed =
        TRY(encrypt(key, ltr_aad(founder_id, kLtrLogLabel, frame.sequence, frame.previous_digest), payload));
    frame.nonce_b64 = std::move(sealed.nonce_b64);
    frame.ciphertext_b64 = std::move(sealed.ciphertext_b64);
    std::string line;
    TRY(append_ltr_frame_json(frame, line));

    const fs::path segment =
        TRY(next_segment_path(segment_dir(persist_root), tip.segment_tip, local_date(now)));
    const FileStamp stamp = TRY(append_private_line(segment, line));
    std::string digest = sha256_hex(line);
    if (appended != nullptr) {
        appended->sequence = frame.sequence;
        appended->previous_digest = frame.previous_digest;
        appended->digest = digest;
    }
    if (advance_head(tip, segment, stamp, std::move(digest))) head = std::move(tip);
    return {};
}

Result<void> append_ltr_frame(const fs::path& persist_root, std::string_view founder_id, const Key32& key,
                              std::span<const std::uint8_t> payload,
                              std::chrono::system_clock::time_point now) {
    std::optional<LtrChainHead> none;
    return append_ltr_frame(persist_root, founder_id, key, payload, now, none);
}

}  // namespace zvm::install
