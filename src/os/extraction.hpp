// What an extraction may unpack to and how it ended: the vocabulary shared by the passes over an
// archive (os/zip_measure, os/extraction_rules) and by extract_zip (os/archive).
#pragma once

#include <cstdint>
#include <string>

namespace zvm::os {

enum class Extraction {
    extracted,         // every entry is in the folder
    failed,            // the archive is not a readable zip, an entry was refused, or writing failed
    too_large,         // its entries unpack to more than ExtractionLimits::max_total_bytes
    too_many_entries,  // it holds more than ExtractionLimits::max_entries entries
};

// What an archive may unpack to: file contents summed, and entries of every kind counted.
struct ExtractionLimits {
    std::uint64_t max_total_bytes = 0;
    std::uint64_t max_entries = 0;
};

struct ExtractOutcome {
    Extraction status = Extraction::failed;
    std::string reason;  // why it failed (for tests and diagnostics); empty when extracted
};

}  // namespace zvm::os
