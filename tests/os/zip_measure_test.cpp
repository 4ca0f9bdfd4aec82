// The measuring pass on archives written by an independent zip writer (Python's zipfile, through
// tests/support/make_zip.py) in each layout it can write, whole, cut short and with flipped bytes.
#include "os/zip_measure.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "support/release_fixture.hpp"
#include "support/temp_dir.hpp"

namespace zvm::os {
namespace {

namespace fs = std::filesystem;
using base::Json;

// Five entries, three of them files, unpacking to 2 * 700 + 13 bytes.
const Json kEntries = Json::array({
    {{"name", "app/"}, {"kind", "dir"}},
    {{"name", "app/deflated"}, {"data", std::string(700, 'd') + std::string(700, 'e')}},
    {{"name", "app/stored"}, {"data", "stored as is."}, {"method", "stored"}},
    {{"name", "app/empty"}, {"data", ""}},
    {{"name", "app/link"}, {"kind", "symlink"}, {"target", "stored"}},
});
constexpr std::uint64_t kEntryCount = 5;
constexpr std::uint64_t kUnpackedBytes = 2 * 700 + 13;

// The layouts Python's writer has for the same entries.
const struct Layout {
    const char* what;
    bool zip64;
    bool data_descriptors;
} kLayouts[] = {
    {"plain", false, false},
    {"zip64", true, false},
    {"data descriptors", false, true},
    {"zip64 and data descriptors", true, true},
};

class ZipMeasure : public testing::Test {
protected:
    std::string archive(const Layout& layout, const Json& entries = kEntries) {
        const Json request = {
            {"entries", entries}, {"zip64", layout.zip64}, {"data_descriptors", layout.data_descriptors}};
        const fs::path path = dir_ / "archive.zip";
        fs::remove(path);
        test::make_zip(path, request);
        return test::read_file_or_fail(path);
    }

    static ExtractOutcome measure(std::string_view zip, const ExtractionLimits& limits) {
        return measure_zip(base::byte_view(zip), limits);
    }

    test::TempDir dir_;
};

// Each layout is read to the exact number of entries and bytes: at the limits it passes, one entry
// or one byte fewer allowed and it is refused.
TEST_F(ZipMeasure, EveryLayoutIsReadToItsExactEntriesAndBytes) {
    for (const Layout& layout : kLayouts) {
        const std::string zip = archive(layout);
        const struct {
            ExtractionLimits limits;
            Extraction status;
            std::string reason;
        } cases[] = {
            {{kUnpackedBytes, kEntryCount}, Extraction::extracted, ""},
            {{kUnpackedBytes - 1, kEntryCount},
             Extraction::too_large,
             "entries unpack beyond the limit at app/stored"},
            {{kUnpackedBytes, kEntryCount - 1}, Extraction::too_many_entries, "too many entries"},
        };
        for (const auto& c : cases) {
            const ExtractOutcome outcome = measure(zip, c.limits);
            EXPECT_EQ(outcome.status, c.status) << layout.what << ": " << outcome.reason;
            EXPECT_EQ(outcome.reason, c.reason) << layout.what;
        }
        // The same from the file.
        EXPECT_EQ(measure_zip(dir_ / "archive.zip", {kUnpackedBytes, kEntryCount}).status,
                  Extraction::extracted)
            << layout.what;
    }
}

TEST_F(ZipMeasure, AnArchiveWithoutEntriesPasses) {
    for (const Layout& layout : kLayouts) {
        const ExtractOutcome outcome = measure(archive(layout, Json::array()), {0, 0});
        EXPECT_EQ(outcome.status, Extraction::extracted) << layout.what << ": " << outcome.reason;
    }
}

// No archive cut short passes, whatever the length, and none is read outside its bytes (the tests
// run under AddressSanitizer, and the bytes given are exactly the prefix).
TEST_F(ZipMeasure, EveryCutOfAnArchiveIsRefused) {
    for (const Layout& layout : kLayouts) {
        const std::string zip = archive(layout);
        for (std::size_t length = 0; length < zip.size(); ++length) {
            const std::string cut = zip.substr(0, length);
            const ExtractOutcome outcome = measure(cut, {kUnpackedBytes, kEntryCount});
            EXPECT_EQ(outcome.status, Extraction::failed) << layout.what << ", cut at " << length;
            EXPECT_FALSE(outcome.reason.empty()) << layout.what << ", cut at " << length;
        }
    }
}

// A flipped byte anywhere is read safely; in a stored entry's data it is caught by the CRC-32, and
// in a name by the other header's copy of it.
TEST_F(ZipMeasure, FlippedBytesAreReadSafelyAndCaughtWhereTheyMatter) {
    for (const Layout& layout : kLayouts) {
        const std::string zip = archive(layout);
        const std::size_t stored_data = zip.find("stored as is.");
        ASSERT_NE(stored_data, std::string::npos);
        for (std::size_t at = 0; at < zip.size(); ++at) {
            std::string flipped = zip;
            flipped[at] = static_cast<char>(flipped[at] ^ 0x5A);
            const ExtractOutcome outcome = measure(flipped, {kUnpackedBytes, kEntryCount});
            if (at >= stored_data && at < stored_data + 13) {
                EXPECT_EQ(outcome.reason, "CRC-32 mismatch: app/stored")
                    << layout.what << ", flipped at " << at;
            }
        }
        std::size_t name = zip.find("app/deflated");
        for (int copy = 0; copy < 2; ++copy, name = zip.find("app/deflated", name + 1)) {
            ASSERT_NE(name, std::string::npos);
            std::string flipped = zip;
            flipped[name + 4] = 'D';
            EXPECT_EQ(measure(flipped, {kUnpackedBytes, kEntryCount}).status, Extraction::failed)
                << layout.what << ", name copy " << copy;
        }
    }
}

}  // namespace
}  // namespace zvm::os
