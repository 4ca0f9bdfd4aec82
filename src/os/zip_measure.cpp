/*
 * Reads an archive to its end and answers with the first refusal, or with extracted when no entry
 * is left. Both overloads open a ZipReader and pass it to outcome_of, and measure then feeds
 * names, link targets and sizes to one ExtractionRules object that serves the whole archive. TRY
 * hands a refusal straight up as the error of the Admission.
 */
#include "os/zip_measure.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "os/extraction_rules.hpp"
#include "os/zip_reader.hpp"

namespace zvm::os {
namespace {

// A reader's error as a refusal.
template <class T>
std::expected<T, ExtractOutcome> read(base::Result<T> result) {
    if (!result) return std::unexpected(extraction_failed(std::move(result).error()));
    return std::move(*result);
}

std::unexpected<ExtractOutcome> target_too_long(const std::string& name) {
    return std::unexpected(
        extraction_failed("link target longer than " + std::to_string(kMaxLinkTarget) + " bytes: " + name));
}

Admission measure(ZipReader& reader, const ExtractionLimits& limits) {
    ExtractionRules rules(limits);
    for (;;) {
        const std::optional<ZipEntry> entry = TRY(read(reader.next_entry()));
        if (!entry) return {};
        TRY(rules.admit_entry(entry->name, entry->kind));
        if (entry->kind == EntryKind::link) {
            // The declared size is refused before any data is read.
            if (entry->size > kMaxLinkTarget) return target_too_long(entry->name);
            std::string target;
            for (;;) {
                const std::span<const std::uint8_t> chunk = TRY(read(reader.read_data()));
                if (chunk.empty()) break;
                // target never exceeds the limit, so the subtraction cannot wrap: with 4000 bytes
                // held, a chunk of 97 is refused.
                if (chunk.size() > kMaxLinkTarget - target.size()) return target_too_long(entry->name);
                target.append(chunk.begin(), chunk.end());
            }
            // Checked only once whole, since a target may arrive in several chunks.
            TRY(rules.admit_link_target(target));
            continue;
        }
        TRY(rules.admit_declared_size(entry->size));
        for (;;) {
            const std::span<const std::uint8_t> chunk = TRY(read(reader.read_data()));
            if (chunk.empty()) break;
            // Counted chunk by chunk, because the reader compares unpacked and declared sizes only
            // at the entry's end.
            TRY(rules.admit_unpacked(chunk.size()));
        }
    }
}

ExtractOutcome outcome_of(base::Result<ZipReader> reader, const ExtractionLimits& limits) {
    if (!reader) return extraction_failed(std::move(reader).error());
    const Admission measured = measure(*reader, limits);
    if (!measured) return measured.error();
    return ExtractOutcome{Extraction::extracted, {}};
}

}  // namespace

ExtractOutcome measure_zip(const std::filesystem::path& path, const ExtractionLimits& limits) {
    return outcome_of(ZipReader::open(path), limits);
}

ExtractOutcome measure_zip(std::span<const std::uint8_t> archive, const ExtractionLimits& limits) {
    return outcome_of(ZipReader::over(archive), limits);
}

}  // namespace zvm::os
