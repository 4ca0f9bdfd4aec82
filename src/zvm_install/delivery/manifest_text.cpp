#include "zvm_install/delivery/manifest_text.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/fileio.hpp"
#include "base/in_place_append.hpp"
#include "base/json.hpp"
#include "base/json_scan.hpp"
#include "base/record_read.hpp"
#include "base/temporary_file.hpp"
#include "base/utf8.hpp"

namespace zvm::install {

// `text` as it stands at `indent` inside a rewritten document: every line after the first moved in.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
    for (std::size_t line = 0;;) {
        const std::size_t feed = text.find('\n', line);
        out.append(
            text.substr(line, feed == std::string_view::npos ? std::string_view::npos : feed + 1 - line));
        if (feed == std::string_view::npos) return;
        out.append(indent);
        line = feed + 1;
    }
}

namespace {

namespace fs = std::filesystem;
namespace json_scan = base::json_scan;

// A member of the manifest is at the first level.
constexpr std::string_view kMemberIndent = "  ";
// The manifest a Connector starts when there is none, in the rewritten form; an entry goes after
// its "[".
constexpr std::string_view kNewManifest =
    "{\n  \"features\": [],\n  \"schema\": \"zvm.install.features-manifest.v1\"\n}";
constexpr std::size_t kNewManifestFeaturesEnd = 17;  // its "]"
static_assert(kNewManifest.substr(kNewManifestFeaturesEnd - 1, 2) == "[]");

// The manifest is read in windows of this size, so that memory stays that of one window and one
// value whatever the number of entries.
constexpr std::size_t kReadWindow = std::size_t{1} << 20;
// Rewritten text is written in pieces of about this size.
constexpr std::size_t kWriteBuffer = std::size_t{256} << 10;

Result<void> corrupt() {
    return fail(std::string(kFeaturesManifestCorrupt));
}

// White space met between two tokens: its length, and its first bytes (the rewritten form never
// has more than a line feed and one entry's indentation there).
struct Gap {
    std::uint64_t size = 0;
    char head[8] = {};
    [[nodiscard]] bool is(std::string_view expected) const {
        return size == expected.size() &&
               std::string_view(head, std::min<std::size_t>(size, sizeof head)) == expected;
    }
};

// Offset of the quote that closes the string whose text starts at text[from], or nothing when the
// text ends first. A raw control character (which the scanner refuses) is passed over.
std::optional<std::size_t> closing_quote(std::string_view text, std::size_t from) {
    for (std::size_t i = from;;) {
        const std::size_t stop = json_scan::detail::find_string_stop(text, i);
        if (stop == text.size()) return std::nullopt;
        if (text[stop] == '"') return stop;
        i = stop + (text[stop] == '\\' ? 2 : 1);
        if (i >= text.size()) return std::nullopt;
    }
}

// Offset of the first byte of text[from..] that ends a number or a literal, or text.size().
std::size_t scalar_end(std::string_view text, std::size_t from) {
    std::size_t i = from;
    while (i < text.size()) {
        const char c = text[i];
        if (c == ',' || c == ']' || c == '}' || c == ' ' || c == '\n' || c == '\t' || c == '\r') break;
        ++i;
    }
    return i;
}

// Where the value that starts at text[from] ends (one past its last byte), when the whole value and,
// for a number or a literal, the byte after it lie in `text`; nothing when the text ends first. Looks
// at brackets and quotes only: whether the value is well formed is for the scanner to say.
std::optional<std::size_t> value_end(std::string_view text, std::size_t from) {
    const char first = text[from];
    if (first == '"') {
        const auto quote = closing_quote(text, from + 1);
        if (!quote) return std::nullopt;
        return *quote + 1;
    }
    if (first != '{' && first != '[') {
        const std::size_t stop = scalar_end(text, from);
        if (stop == text.size()) return std::nullopt;
        return stop;
    }
    std::size_t depth = 0;
    for (std::size_t i = from; i < text.size(); ++i) {
        switch (text[i]) {
            case '"': {
                const auto quote = closing_quote(text, i + 1);
                if (!quote) return std::nullopt;
                i = *quote;
                break;
            }
            case '{':
            case '[':
                ++depth;
                break;
            case '}':
            case ']':
                if (--depth == 0) return i + 1;
                break;
            default:
                break;
        }
    }
    return std::nullopt;
}

// The manifest file read forward in windows: a value is handed out whole and checked, and memory is
// one window, grown only for a value larger than it.
class ManifestReader {
public:
    ManifestReader(int fd, std::uint64_t size, std::uint64_t from = 0) : fd_(fd), size_(size), pos_(from) {}

    [[nodiscard]] std::uint64_t position() const noexcept { return pos_; }
    [[nodiscard]] bool at_end() const noexcept { return pos_ == size_; }

    // Skips white space.
    [[nodiscard]] Result<Gap> skip_space() {
        Gap gap;
        for (;;) {
            if (pos_ == size_) return gap;
            TRY(load_at_least(1));
            const std::string_view view = window();
            std::size_t i = 0;
            while (i < view.size() &&
                   (view[i] == ' ' || view[i] == '\n' || view[i] == '\r' || view[i] == '\t')) {
                if (gap.size < sizeof gap.head) gap.head[gap.size] = view[i];
                ++gap.size;
                ++i;
            }
            pos_ += i;
            if (i < view.size()) return gap;
        }
    }

    // The byte at the position, or '\0' at the end.
    [[nodiscard]] Result<char> peek() {
        if (pos_ == size_) return '\0';
        TRY(load_at_least(1));
        return window().front();
    }

    void advance() noexcept { ++pos_; }

    // The whole value at the position (white space skipped before), checked by the scanner as a value
    // inside `enclosing` open objects and arrays; the position moves behind it.
    // Errors: kFeaturesManifestCorrupt; kFeaturesManifestValueTooLarge.
    [[nodiscard]] Result<std::string_view> take_value(std::size_t enclosing) {
        if (at_end()) TRY(corrupt());
        for (;;) {
            TRY(load_at_least(1));
            const std::string_view view = window();
            auto end = value_end(view, 0);
            if (!end && pos_ + view.size() == size_) {
                // The file ends inside the value, or right after a number or a literal.
                if (view.front() == '{' || view.front() == '[' || view.front() == '"') TRY(corrupt());
                end = view.size();
            }
            if (!end) {
                // A value of the limit's size ends within one byte more (the byte after a number).
                if (view.size() > kFeaturesManifestValueLimit) {
                    return fail(std::string(kFeaturesManifestValueTooLarge));
                }
                const std::uint64_t wanted =
                    std::min<std::uint64_t>(4 * view.size(), kFeaturesManifestValueLimit + 1);
                TRY(load_at_least(std::min<std::uint64_t>(wanted, size_ - pos_)));
                continue;
            }
            json_scan::Scanner scanner(view);
            if (!scanner.skip_value(enclosing) || scanner.position() != *end) TRY(corrupt());
            if (!base::is_valid_utf8(view.substr(0, *end))) TRY(corrupt());
            pos_ += *end;
            return view.substr(0, *end);
        }
    }

private:
    [[nodiscard]] std::string_view window() const noexcept {
        return std::string_view(buffer_).substr(static_cast<std::size_t>(pos_ - base_));
    }

    // At least `wanted` bytes from the position in the window (fewer only at the file's end).
    [[nodiscard]] Result<void> load_at_least(std::uint64_t wanted) {
        if (pos_ >= base_ && pos_ - base_ + wanted <= buffer_.size()) return {};
        const std::size_t length = static_cast<std::size_t>(
            std::min<std::uint64_t>(std::max<std::uint64_t>(wanted, kReadWindow), size_ - pos_));
        buffer_.resize(length);
        const auto span = std::span(reinterpret_cast<std::uint8_t*>(buffer_.data()), buffer_.size());
        const std::size_t n = TRY(base::sys_pread(fd_, span, pos_));
        // A file cut short while it is read is no manifest to build on.
        if (n != length) TRY(corrupt());
        base_ = pos_;
        return {};
    }

    int fd_;
    std::uint64_t size_;
    std::uint64_t pos_;
    std::uint64_t base_ = 0;
    std::string buffer_;
};

// Whether `written` is `dumped` as append_indented gives it.
bool is_indented(std::string_view written, std::string_view dumped, std::string_view indent) {
    for (std::size_t line = 0;;) {
        const std::size_t feed = dumped.find('\n', line);
        const std::string_view piece =
            dumped.substr(line, feed == std::string_view::npos ? std::string_view::npos : feed + 1 - line);
        if (!written.starts_with(piece)) return false;
        written.remove_prefix(piece.size());
        if (feed == std::string_view::npos) return written.empty();
        if (!written.starts_with(indent)) return false;
        written.remove_prefix(indent.size());
        line = feed + 1;
    }
}

// The rewritten form of one value, at `indent`. Errors: kFeaturesManifestCorrupt (the scanner took
// it, so only what the general reader alone refuses).
Result<void> append_rewritten(std::string& out, std::string_view value, std::string_view indent) {
    auto parsed = parse_json(value);
    if (!parsed) TRY(corrupt());
    append_indented(out, TRY(dump_pretty_sorted(*parsed)), indent);
    return {};
}

// Tells, for a value the scanner took, whether its text is what the rewrite writes for it, without
// the general writer where that is plain to see: the layout (a line for every member and element,
// indented two spaces a level), member names in ascending order, strings without escapes, integers
// that fit 64 bits, literals. What the general writer alone can tell (an escape, a fraction, an
// exponent, a name with an escape) leaves the answer open.
class RewrittenForm {
public:
    enum class Verdict { yes, no, open };

    // `level` is the nesting of the value: 1 for a member of the manifest, 2 for an entry.
    static Verdict of(std::string_view text, std::size_t level) {
        RewrittenForm form(text);
        const Verdict verdict = form.value(level);
        if (verdict == Verdict::yes && form.pos_ != text.size()) return Verdict::no;
        return verdict;
    }

private:
    explicit RewrittenForm(std::string_view text) : text_(text) {}

    bool take(char c) {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    // A line feed and the indentation of `level`.
    bool take_line(std::size_t level) {
        if (!take('\n')) return false;
        const std::size_t spaces = 2 * level;
        if (text_.size() - pos_ < spaces || text_.find_first_not_of(' ', pos_) != pos_ + spaces) return false;
        pos_ += spaces;
        return true;
    }
    // A string token without escapes; its text between the quotes in `raw`.
    Verdict string(std::string_view& raw) {
        if (!take('"')) return Verdict::no;
        const std::size_t end = json_scan::detail::find_string_stop(text_, pos_);
        if (end == text_.size()) return Verdict::no;
        if (text_[end] != '"') return Verdict::open;
        raw = text_.substr(pos_, end - pos_);
        pos_ = end + 1;
        return Verdict::yes;
    }
    Verdict scalar() {
        const std::size_t end = scalar_end(text_, pos_);
        const std::string_view token = text_.substr(pos_, end - pos_);
        pos_ = end;
        if (token == "true" || token == "false" || token == "null") return Verdict::yes;
        std::string_view digits = token;
        if (digits.starts_with('-')) digits.remove_prefix(1);
        // Digits that fit 64 bits whatever they are, and no "-0": a fraction, an exponent or a longer
        // number is for the general writer to judge.
        if (digits.empty() || digits.size() > 18 ||
            digits.find_first_not_of("0123456789") != std::string_view::npos ||
            (digits.size() > 1 && digits.front() == '0') || token == "-0") {
            return Verdict::open;
        }
        return Verdict::yes;
    }
    Verdict value(std::size_t level) {
        if (pos_ == text_.size()) return Verdict::no;
        switch (text_[pos_]) {
            case '{': {
                ++pos_;
                if (take('}')) return Verdict::yes;
                std::string_view previous;
                for (bool first = true;; first = false) {
                    if (!take_line(level + 1)) return Verdict::no;
                    std::string_view name;
                    if (const Verdict v = string(name); v != Verdict::yes) return v;
                    if (!first && !(previous < name)) return Verdict::no;
                    previous = name;
                    if (!take(':') || !take(' ')) return Verdict::no;
                    if (const Verdict v = value(level + 1); v != Verdict::yes) return v;
                    if (take(',')) continue;
                    if (!take_line(level) || !take('}')) return Verdict::no;
                    return Verdict::yes;
                }
            }
            case '[': {
                ++pos_;
                if (take(']')) return Verdict::yes;
                for (;;) {
                    if (!take_line(level + 1)) return Verdict::no;
                    if (const Verdict v = value(level + 1); v != Verdict::yes) return v;
                    if (take(',')) continue;
                    if (!take_line(level) || !take(']')) return Verdict::no;
                    return Verdict::yes;
                }
            }
            case '"': {
                std::string_view ignored;
                return string(ignored);
            }
            default:
                return scalar();
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

Result<bool> is_rewritten(std::string_view value, std::size_t level) {
    switch (RewrittenForm::of(value, level)) {
        case RewrittenForm::Verdict::yes:
            return true;
        case RewrittenForm::Verdict::no:
            return false;
        case RewrittenForm::Verdict::open:
            break;
    }
    std::string dumped;
    TRY(append_rewritten(dumped, value, {}));
    return is_indented(value, dumped, level == 1 ? kMemberIndent : kEntryIndent);
}

// One member of the manifest object as it stands in the file.
struct Member {
    std::string name;
    std::uint64_t offset = 0;  // of its value
    std::uint64_t size = 0;
    bool is_array = false;
};

// What a pass over the manifest found.
struct ManifestScan {
    // The members in file order; of two with one name the last counts, as in the general reader.
    std::vector<Member> members;
    // Whether the file's bytes are the rewritten form of the document.
    bool rewritten = true;
    bool features_empty = true;
    // Where the next entry goes in the rewritten form: the "]" of an empty array, the kFeaturesClose
    // of a filled one. Valid when `rewritten`.
    std::uint64_t features_end = 0;
};

// The features array at the reader's position (its "["): checked entry by entry, and compared with
// the rewritten form while that still holds.
Result<void> scan_features(ManifestReader& reader, ManifestScan& scan) {
    reader.advance();  // "["
    Gap gap = TRY(reader.skip_space());
    if (TRY(reader.peek()) == ']') {
        scan.rewritten = scan.rewritten && gap.size == 0;
        scan.features_empty = true;
        scan.features_end = reader.position();
        reader.advance();
        return {};
    }
    scan.features_empty = false;
    for (;;) {
        scan.rewritten = scan.rewritten && gap.is("\n    ");
        const std::string_view entry = TRY(reader.take_value(2));
        if (scan.rewritten) scan.rewritten = TRY(is_rewritten(entry, 2));
        gap = TRY(reader.skip_space());
        const char next = TRY(reader.peek());
        if (next == ',') {
            scan.rewritten = scan.rewritten && gap.size == 0;
            reader.advance();
            gap = TRY(reader.skip_space());
            continue;
        }
        if (next != ']') TRY(corrupt());
        scan.rewritten = scan.rewritten && gap.is(kFeaturesClose.substr(0, 3));  // "\n  "
        scan.features_end = reader.position() - gap.size;
        reader.advance();
        return {};
    }
}

// One pass over the whole manifest in the memory of one window: the document checked as the
// general reader checks it, its members found, and whether it is in the rewritten form.
// Errors: those of record_inventory for the file's content.
Result<ManifestScan> scan_manifest(int fd, std::uint64_t size) {
    ManifestReader reader(fd, size);
    ManifestScan scan;
    Gap gap = TRY(reader.skip_space());
    scan.rewritten = gap.size == 0;
    if (reader.at_end() || TRY(reader.peek()) != '{') {
        // Not an object: well formed or corrupt, never a manifest.
        (void)TRY(reader.take_value(0));
        (void)TRY(reader.skip_space());
        if (!reader.at_end()) TRY(corrupt());
        return fail(std::string(kFeaturesManifestSchemaMismatch));
    }
    reader.advance();
    bool schema_matches = false;
    bool features_array = false;
    gap = TRY(reader.skip_space());
    if (TRY(reader.peek()) == '}') {
        reader.advance();
    } else {
        for (;;) {
            scan.rewritten = scan.rewritten && gap.is("\n  ");
            if (TRY(reader.peek()) != '"') TRY(corrupt());
            const std::string_view raw_name = TRY(reader.take_value(1));
            Member member;
            json_scan::Scanner name_scanner(raw_name);
            if (!name_scanner.string(member.name)) TRY(corrupt());
            if (scan.rewritten) {
                std::string canonical;
                json_scan::write_string(canonical, member.name);
                scan.rewritten =
                    canonical == raw_name && (scan.members.empty() || scan.members.back().name < member.name);
            }
            gap = TRY(reader.skip_space());
            scan.rewritten = scan.rewritten && gap.size == 0;
            if (TRY(reader.peek()) != ':') TRY(corrupt());
            reader.advance();
            gap = TRY(reader.skip_space());
            scan.rewritten = scan.rewritten && gap.is(" ");
            member.offset = reader.position();
            if (member.name == "features" && TRY(reader.peek()) == '[') {
                member.is_array = true;
                TRY(scan_features(reader, scan));
            } else {
                const std::string_view value = TRY(reader.take_value(1));
                if (scan.rewritten) scan.rewritten = TRY(is_rewritten(value, 1));
                if (member.name == "schema") {
                    const auto parsed = parse_json(value);
                    if (!parsed) TRY(corrupt());
                    schema_matches = parsed->is_string() &&
                                     parsed->get_ref<const std::string&>() == kFeaturesManifestSchema;
                }
            }
            member.size = reader.position() - member.offset;
            if (member.name == "features") features_array = member.is_array;
            scan.members.push_back(std::move(member));
            gap = TRY(reader.skip_space());
            const char next = TRY(reader.peek());
            reader.advance();
            if (next == '}') {
                scan.rewritten = scan.rewritten && gap.is("\n");
                break;
            }
            if (next != ',') TRY(corrupt());
            scan.rewritten = scan.rewritten && gap.size == 0;
            gap = TRY(reader.skip_space());
        }
    }
    gap = TRY(reader.skip_space());
    if (!reader.at_end()) TRY(corrupt());
    scan.rewritten = scan.rewritten && gap.size == 0;
    if (!schema_matches) return fail(std::string(kFeaturesManifestSchemaMismatch));
    if (!features_array) return fail(std::string(kFeaturesManifestArrayMissing));
    return scan;
}

// Writes text to a temporary file in pieces, counting what it wrote and keeping what follows a mark.
class RewriteWriter {
public:
    explicit RewriteWriter(base::TemporaryFile file) : file_(std::move(file)) {
        buffer_.reserve(kWriteBuffer);
    }

    std::string& buffer() noexcept { return buffer_; }
    [[nodiscard]] std::uint64_t written() const noexcept { return flushed_ + buffer_.size(); }
    // What is written from here on is kept, as the tail the next insertion goes before.
    void mark() noexcept { mark_ = written(); }

    [[nodiscard]] Result<void> flush_if_full() {
        if (buffer_.size() < kWriteBuffer) return {};
        return flush();
    }

    // The file committed over `path`; returns the bytes from the mark on.
    [[nodiscard]] Result<std::string> commit_to(const fs::path& path) {
        TRY(flush());
        TRY(file_.commit_to(path));
        return std::move(tail_);
    }

private:
    [[nodiscard]] Result<void> flush() {
        TRY(file_.write(base::byte_view(buffer_)));
        if (mark_ && *mark_ < written()) {
            const std::uint64_t from = std::max(*mark_, flushed_) - flushed_;
            tail_.append(std::string_view(buffer_).substr(static_cast<std::size_t>(from)));
        }
        flushed_ += buffer_.size();
        buffer_.clear();
        return {};
    }

    base::TemporaryFile file_;
    std::string buffer_;
    std::uint64_t flushed_ = 0;
    std::optional<std::uint64_t> mark_;
    std::string tail_;
};

Result<void> read_span(int fd, std::uint64_t offset, std::uint64_t size, std::string& out) {
    out.resize(static_cast<std::size_t>(size));
    const auto span = std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size());
    if (TRY(base::sys_pread(fd, span, offset)) != out.size()) TRY(corrupt());
    return {};
}

// Replaces the manifest with the rewritten form of the document `scan` found in `fd` (or of a new
// manifest when there is none), entry by entry, through a temporary file.
Result<RewrittenManifest> rewrite_manifest(const fs::path& path, std::optional<int> fd, std::uint64_t size,
                                           const ManifestScan& scan) {
    // A record of an append to the file being replaced must not be applied to the new one.
    TRY(base::discard_undo_record(path));
    RewriteWriter out(TRY(
        base::TemporaryFile::create(path.parent_path(), path.filename().string(), base::kPrivateFileMode)));
    std::uint64_t features_end = kNewManifestFeaturesEnd;
    bool features_empty = true;
    if (!fd) {
        out.buffer() = kNewManifest.substr(0, kNewManifestFeaturesEnd);
        out.mark();
        out.buffer() += kNewManifest.substr(kNewManifestFeaturesEnd);
    } else {
        // Members are written in name order; of two with one name the last counts (a stable sort
        // keeps file order within a name).
        std::vector<const Member*> sorted;
        for (const Member& member : scan.members) sorted.push_back(&member);
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const Member* a, const Member* b) { return a->name < b->name; });
        std::vector<const Member*> members;
        for (std::size_t i = 0; i < sorted.size(); ++i) {
            if (i + 1 == sorted.size() || sorted[i + 1]->name != sorted[i]->name)
                members.push_back(sorted[i]);
        }
        out.buffer() += "{";
        std::string value;
        for (std::size_t i = 0; i < members.size(); ++i) {
            const Member& member = *members[i];
            out.buffer() += i == 0 ? "\n  " : ",\n  ";
            json_scan::write_string(out.buffer(), member.name);
            out.buffer() += ": ";
            if (member.name == "features" && member.is_array) {
                out.buffer() += "[";
                ManifestReader reader(*fd, size, member.offset);
                reader.advance();
                (void)TRY(reader.skip_space());
                if (TRY(reader.peek()) != ']') {
                    features_empty = false;
                    for (;;) {
                        out.buffer() += kFeaturesClose.substr(0, 1);
                        out.buffer() += kEntryIndent;
                        const std::string_view entry = TRY(reader.take_value(2));
                        TRY(append_rewritten(out.buffer(), entry, kEntryIndent));
                        TRY(out.flush_if_full());
                        (void)TRY(reader.skip_space());
                        const char next = TRY(reader.peek());
                        reader.advance();
                        if (next == ']') break;
                        out.buffer() += ",";
                        (void)TRY(reader.skip_space());
                    }
                }
                features_end = out.written();
                out.mark();
                out.buffer() += features_empty ? "]" : kFeaturesClose;
            } else {
                TRY(read_span(*fd, member.offset, member.size, value));
                TRY(append_rewritten(out.buffer(), value, kMemberIndent));
            }
            TRY(out.flush_if_full());
        }
        out.buffer() += "\n}";
    }
    RewrittenManifest placed;
    placed.features_end = features_end;
    placed.features_empty = features_empty;
    placed.tail = TRY(out.commit_to(path));
    placed.stamp = TRY(file_stamp(path));
    return placed;
}

}  // namespace

Result<void> read_manifest_bytes(int fd, std::uint64_t offset, std::uint64_t size, std::string& out) {
    return read_span(fd, offset, size, out);
}

Result<RewrittenManifest> bring_to_rewritten_form(const fs::path& path) {
    if (!is_regular_file_at(path)) return rewrite_manifest(path, std::nullopt, 0, ManifestScan{});
    const UniqueFd fd = TRY(base::open_record(path));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail_errno();
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const ManifestScan scan = TRY(scan_manifest(fd.get(), size));
    if (!scan.rewritten) return rewrite_manifest(path, fd.get(), size, scan);
    RewrittenManifest placed;
    placed.stamp = stamp_of(st);
    placed.features_end = scan.features_end;
    placed.features_empty = scan.features_empty;
    TRY(read_span(fd.get(), scan.features_end, size - scan.features_end, placed.tail));
    return placed;
}

}  // namespace zvm::install
