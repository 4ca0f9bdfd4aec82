// Checking a zip archive before it is extracted: it is read through once with os/zip_reader, every
// entry is held to os/extraction_rules as it comes, and nothing is written. An archive that passes
// holds only files, folders and links named inside the extraction folder, links leading inside it,
// at most ExtractionLimits::max_entries entries, and file contents that unpack, as declared and as
// actually decompressed, to at most ExtractionLimits::max_total_bytes. A link's target is its data,
// of at most kMaxLinkTarget bytes, and does not count as contents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "os/extraction.hpp"

namespace zvm::os {

inline constexpr std::size_t kMaxLinkTarget = 4096;

// Whether the archive at `path` (opened as base::open_record does) may be extracted within
// `limits`: `extracted` when it may; otherwise the status and reason of the first refusal, which
// are the reader's errors and the rules' refusals, and "link target longer than 4096 bytes: NAME".
[[nodiscard]] ExtractOutcome measure_zip(const std::filesystem::path& path, const ExtractionLimits& limits);

// The same for an archive held in memory.
[[nodiscard]] ExtractOutcome measure_zip(std::span<const std::uint8_t> archive,
                                         const ExtractionLimits& limits);

}  // namespace zvm::os
