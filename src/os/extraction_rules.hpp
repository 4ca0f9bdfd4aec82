// What every entry of an archive is held to before it may be extracted, whichever reader reads it:
// a count of entries and of unpacked bytes within ExtractionLimits, a name that stays inside the
// extraction folder, a kind that is a file, a folder or a link, and links whose targets stay inside
// the folder. The refusals carry fixed texts, the same for the pass that measures an archive
// (os/zip_measure) and for the pass that writes it (os/archive.cpp).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "os/extraction.hpp"

namespace zvm::os {

// A refusal, or nothing.
using Admission = std::expected<void, ExtractOutcome>;

// A status of `failed` with its reason.
[[nodiscard]] ExtractOutcome extraction_failed(std::string reason);

enum class EntryKind { file, folder, link, other };

// An entry's name, or a hard link's target: relative, with no ".." component and no NUL byte,
// naming something.
[[nodiscard]] bool is_inside_name(std::string_view name);

// A symbolic link's target, seen from the folder of the link `entry` (a name is_inside_name
// accepts): relative, with no NUL byte, with ".." only as leading components, and those not climbing
// above the extraction folder. Since every link extracted obeys this rule and no entry is written
// through a link, every link resolves inside the extraction folder, whatever order the entries come
// in.
[[nodiscard]] bool is_inside_link(std::string_view entry, std::string_view target);

// One pass over one archive: its entries are admitted in the order they are read, each before
// anything of it is written. The first refusal ends the pass.
class ExtractionRules {
public:
    explicit ExtractionRules(const ExtractionLimits& limits) : limits_(limits) {}

    // Counts one more entry (too_many_entries beyond the limit), then checks its name and its kind.
    // The entry becomes the current one, whose bytes and link target the calls below admit.
    [[nodiscard]] Admission admit_entry(std::string_view name, EntryKind kind);

    // The current entry is a symbolic link to `target`.
    [[nodiscard]] Admission admit_link_target(std::string_view target) const;

    // The current entry is a hard link to `target`, a name inside the folder.
    [[nodiscard]] Admission admit_hard_link_target(std::string_view target) const;

    // The size the current entry declares counts as soon as it is known, so that an entry declaring
    // more than is left is refused before a byte of it is decompressed.
    [[nodiscard]] Admission admit_declared_size(std::uint64_t size);

    // `size` more bytes of the current entry were unpacked: they count as far as the entry's bytes so
    // far go beyond its declared size, since a declaration may lie.
    [[nodiscard]] Admission admit_unpacked(std::uint64_t size);

private:
    [[nodiscard]] Admission admit_bytes(std::uint64_t bytes);

    const ExtractionLimits limits_;
    std::uint64_t entries_ = 0;
    std::uint64_t bytes_ = 0;     // never above limits_.max_total_bytes
    std::string name_;            // the current entry's
    std::uint64_t counted_ = 0;   // of the current entry's bytes, those already in bytes_
    std::uint64_t unpacked_ = 0;  // the current entry's bytes unpacked so far
};

}  // namespace zvm::os
