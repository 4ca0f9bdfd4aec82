/*
 * Decides from names, kinds and sizes alone whether an entry may be extracted; it never touches
 * the file system. admit_entry opens an entry and sets the name and counts that the later calls
 * work on. Declared and unpacked sizes both end in admit_declared_size, which passes only the
 * uncounted part to admit_bytes, the one place where the archive's total grows.
 */
#include "os/extraction_rules.hpp"

#include <utility>
#include <vector>

#include "base/result.hpp"

namespace zvm::os {
namespace {

// The refusals' texts; each names the entry last.
constexpr std::string_view kTooManyEntries = "too many entries";
constexpr std::string_view kTooLargeAt = "entries unpack beyond the limit at ";
constexpr std::string_view kOutsideName = "entry outside the folder: ";
constexpr std::string_view kOtherKind = "entry that is not a file, folder or link: ";
constexpr std::string_view kOutsideLink = "link leading outside the folder: ";
constexpr std::string_view kOutsideHardLink = "hard link to outside the folder: ";

std::unexpected<ExtractOutcome> refuse(std::string_view text, std::string_view name) {
    return std::unexpected(extraction_failed(std::string(text) + std::string(name)));
}

std::unexpected<ExtractOutcome> too_large(std::string_view name) {
    return std::unexpected(
        ExtractOutcome{Extraction::too_large, std::string(kTooLargeAt) + std::string(name)});
}

// The components of a slash-separated name, "" and "." left out.
std::vector<std::string_view> components(std::string_view name) {
    // The parts are views into `name`, valid only as long as its characters are. "a//./b/" gives
    // "a" and "b".
    std::vector<std::string_view> parts;
    while (!name.empty()) {
        const std::size_t slash = name.find('/');
        const std::string_view part = name.substr(0, slash);
        if (!part.empty() && part != ".") parts.push_back(part);
        if (slash == std::string_view::npos) break;
        name.remove_prefix(slash + 1);
    }
    return parts;
}

// A NUL byte ends a name for every program that takes it as a C string: "..\0x" would be "..".
bool has_nul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

}  // namespace

ExtractOutcome extraction_failed(std::string reason) {
    return ExtractOutcome{Extraction::failed, std::move(reason)};
}

bool is_inside_name(std::string_view name) {
    if (name.empty() || name.front() == '/' || has_nul(name)) return false;
    const auto parts = components(name);
    // Names such as "." or "./" mean the extraction folder itself, not something in it.
    if (parts.empty()) return false;
    for (std::string_view part : parts) {
        // Refused wherever it stands, even in "a/../b", which would stay inside.
        if (part == "..") return false;
    }
    return true;
}

bool is_inside_link(std::string_view entry, std::string_view target) {
    if (target.empty() || target.front() == '/' || has_nul(target)) return false;
    // `entry` needs at least one component, or the subtraction wraps around. "a/b/l" gives a depth
    // of 2.
    std::size_t depth = components(entry).size() - 1;  // the folders above the link
    bool descending = false;
    for (std::string_view part : components(target)) {
        if (part != "..") {
            descending = true;
            continue;
        }
        // A ".." after a named component is refused because that component may itself be a link,
        // and ".." would then start from wherever it leads. For "a/b/l", "../../c" passes, while
        // "../../../c" and "x/../c" do not.
        if (descending || depth == 0) return false;
        --depth;
    }
    return true;
}

Admission ExtractionRules::admit_entry(std::string_view name, EntryKind kind) {
    // Equality is enough, as the count rises by one and stops at the limit. A limit of 0 refuses
    // the first entry.
    if (entries_ == limits_.max_entries)
        return std::unexpected(ExtractOutcome{Extraction::too_many_entries, std::string(kTooManyEntries)});
    ++entries_;
    name_ = name;
    counted_ = 0;
    unpacked_ = 0;
    if (!is_inside_name(name)) return refuse(kOutsideName, name);
    if (kind == EntryKind::other) return refuse(kOtherKind, name);
    return {};
}

Admission ExtractionRules::admit_link_target(std::string_view target) const {
    if (!is_inside_link(name_, target)) return refuse(kOutsideLink, name_);
    return {};
}

Admission ExtractionRules::admit_hard_link_target(std::string_view target) const {
    // Checked like an entry's name, because a hard link's target is given from the extraction
    // folder, not from the link's own folder.
    if (!is_inside_name(target)) return refuse(kOutsideHardLink, name_);
    return {};
}

Admission ExtractionRules::admit_declared_size(std::uint64_t size) {
    // Only growth is counted. With 100 declared and two blocks of 60 unpacked, the first adds
    // nothing and the second adds 20.
    if (size <= counted_) return {};
    TRY(admit_bytes(size - counted_));
    counted_ = size;
    return {};
}

Admission ExtractionRules::admit_unpacked(std::uint64_t size) {
    // unpacked_ only grows once admitted, so it is within the limit and the sum cannot overflow.
    if (size > limits_.max_total_bytes - unpacked_) return too_large(name_);
    const std::uint64_t unpacked = unpacked_ + size;
    TRY(admit_declared_size(unpacked));
    unpacked_ = unpacked;
    return {};
}

Admission ExtractionRules::admit_bytes(std::uint64_t bytes) {
    // Subtracting from the limit avoids the overflow that bytes_ + bytes could have; bytes_ never
    // exceeds the limit, so the difference cannot wrap.
    if (bytes > limits_.max_total_bytes - bytes_) return too_large(name_);
    bytes_ += bytes;
    return {};
}

}  // namespace zvm::os
