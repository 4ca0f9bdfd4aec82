#include "zvm_install/persist/frames.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>

#include "zvm_install/crypto.hpp"
#include "zvm_install/fileio.hpp"
#include "zvm_install/hex.hpp"
#include "zvm_install/os_error.hpp"
#include "zvm_install/persist/json_scan.hpp"
#include "zvm_install/persist/segments.hpp"
#include "zvm_install/utf8.hpp"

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

// Buffers reused from line to line.
struct LineScratch {
    std::string name;                      // a member name that needed unescaping
    std::vector<std::string> other_names;  // names of members other than the six, for duplicates
};

bool read_member(json_scan::Scanner& scanner, unsigned bit, LtrFrame& frame) {
    std::uint64_t number = 0;
    switch (bit) {
        case kSchemaBit:
            return scanner.peek() == '"' && scanner.string(frame.schema);
        case kPreviousBit:
            return scanner.peek() == '"' && scanner.string(frame.previous_digest);
        case kNonceBit:
            return scanner.peek() == '"' && scanner.string(frame.nonce_b64);
        case kCiphertextBit:
            return scanner.peek() == '"' && scanner.string(frame.ciphertext_b64);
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
    if (scanner.consume('}')) return false;
    do {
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
            if ((seen & bit) != 0 || !read_member(scanner, bit, frame)) return false;
            seen |= bit;
            continue;
        }
        auto& others = scratch.other_names;
        if (std::find(others.begin(), others.end(), name) != others.end()) return false;
        others.emplace_back(name);
        if (!scanner.skip_value()) return false;
    } while (scanner.consume(','));
    return scanner.consume('}') && scanner.at_end() && seen == kAllMembers;
}

template <class Int>
void append_decimal(std::string& out, Int value) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

// The compact form; every string must be valid UTF-8 (the public writer checks that first).
void write_frame_json(const LtrFrame& frame, std::string& out) {
    out.append("{\"schema\":");
    json_scan::write_string(out, frame.schema);
    out.append(",\"version\":");
    append_decimal(out, frame.version);
    out.append(",\"sequence\":");
    append_decimal(out, frame.sequence);
    out.append(",\"previous_digest\":");
    json_scan::write_string(out, frame.previous_digest);
    out.append(",\"nonce_b64\":");
    json_scan::write_string(out, frame.nonce_b64);
    out.append(",\"ciphertext_b64\":");
    json_scan::write_string(out, frame.ciphertext_b64);
    out.push_back('}');
}

DigestText zero_digest() {
    DigestText text;
    std::copy(kZeroDigest.begin(), kZeroDigest.end(), text.begin());
    return text;
}

std::string_view as_view(const DigestText& text) {
    return {text.data(), text.size()};
}

// A log file and, when its name is a dated segment name, that name's value.
struct LogFile {
    fs::path path;
    std::optional<LtrSegmentName> dated;
};

// The files of the log in reading order.
Result<std::vector<LogFile>> ordered_log_files(const fs::path& persist_root) {
    std::vector<fs::path> paths;
    TRY(collect_jsonl(ltr_dir(persist_root), paths));
    // Directory order is arbitrary; starting from path order makes the result independent of it
    // where the comparison below leaves files unordered (equal dates and counters in two folders).
    std::sort(paths.begin(), paths.end());
    std::vector<LogFile> files;
    files.reserve(paths.size());
    for (fs::path& path : paths) {
        auto dated = parse_ltr_jsonl_name(path.filename().native());
        files.push_back({std::move(path), dated});
    }
    std::stable_sort(files.begin(), files.end(), [](const LogFile& a, const LogFile& b) {
        if (a.dated && b.dated) return *a.dated < *b.dated;
        return a.path < b.path;
    });
    return files;
}

// One verifying pass over the whole log. Kept frames go to `kept` when it is given; otherwise one
// frame's storage is reused for every line. `tip` ends as the digest of the last frame (or zeros),
// `count` as the number of frames.
Result<void> scan_log(const fs::path& persist_root, std::vector<LtrFrame>* kept, DigestText& tip,
                      std::uint64_t& count) {
    TRY(migrate_ltr_names(persist_root));
    const std::vector<LogFile> files = TRY(ordered_log_files(persist_root));

    tip = zero_digest();
    std::uint64_t expected_sequence = 1;
    count = 0;
    LtrFrame reused;
    LineScratch scratch;
    std::string compact;
    compact.reserve(1024);

    for (const LogFile& file : files) {
        const std::string text = TRY(read_file(file.path));
        if (!is_valid_utf8(text)) return fail(os_error_text(EILSEQ));
        std::size_t start = 0;
        while (start < text.size()) {
            const auto* feed =
                static_cast<const char*>(std::memchr(text.data() + start, '\n', text.size() - start));
            const std::size_t end =
                feed == nullptr ? text.size() : static_cast<std::size_t>(feed - text.data());
            std::string_view line(text.data() + start, end - start);
            start = end + 1;
            if (feed != nullptr && !line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (line.empty()) continue;

            LtrFrame& frame = kept != nullptr ? kept->emplace_back() : reused;
            if (!parse_frame_line(line, frame, scratch)) return fail(std::string(kCorruptLtrFrame));
            if (frame.schema != kLtrFrameSchema || frame.version != kLtrFrameVersion) {
                return fail(std::string(kUnsupportedLtrFrame));
            }
            if (frame.sequence != expected_sequence || frame.previous_digest != as_view(tip)) {
                return fail(std::string(kLtrChainBroken));
            }
            compact.clear();
            write_frame_json(frame, compact);
            hex_encode_to(
                sha256(std::span(reinterpret_cast<const std::uint8_t*>(compact.data()), compact.size())),
                tip.data());
            if (expected_sequence == std::numeric_limits<std::uint64_t>::max()) {
                return fail(std::string(kLtrSequenceOverflow));
            }
            ++expected_sequence;
            ++count;
        }
    }
    return {};
}

}  // namespace

Result<void> append_ltr_frame_json(const LtrFrame& frame, std::string& out) {
    for (const std::string* text :
         {&frame.schema, &frame.previous_digest, &frame.nonce_b64, &frame.ciphertext_b64}) {
        TRY(json_scan::check_writable(*text));
    }
    write_frame_json(frame, out);
    return {};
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
    out.clear();
    auto add = [&out](std::string_view text) { out.insert(out.end(), text.begin(), text.end()); };
    add(kLtrFrameSchema);
    out.push_back(0);
    add(founder_id);
    out.push_back(0);
    add(log_label);
    out.push_back(0);
    add(std::string_view(digits, static_cast<std::size_t>(decimal.ptr - digits)));
    out.push_back(0);
    add(previous_digest);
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
    std::vector<LtrFrame> frames;
    DigestText tip;
    std::uint64_t count = 0;
    TRY(scan_log(persist_root, &frames, tip, count));
    return frames;
}

Result<void> append_ltr_frame(const fs::path& persist_root, std::string_view founder_id, const Key32& key,
                              std::span<const std::uint8_t> payload,
                              std::chrono::system_clock::time_point now) {
    DigestText tip;
    std::uint64_t count = 0;
    TRY(scan_log(persist_root, nullptr, tip, count));

    LtrFrame frame;
    frame.schema = kLtrFrameSchema;
    frame.version = kLtrFrameVersion;
    frame.sequence = count + 1;
    frame.previous_digest = as_view(tip);
    EncryptedPair sealed =
        TRY(encrypt(key, ltr_aad(founder_id, kLtrLogLabel, frame.sequence, frame.previous_digest), payload));
    frame.nonce_b64 = std::move(sealed.nonce_b64);
    frame.ciphertext_b64 = std::move(sealed.ciphertext_b64);

    const fs::path segment = TRY(today_segment_path(persist_root, now));
    return append_private_json_line(segment, frame);
}

}  // namespace zvm::install
