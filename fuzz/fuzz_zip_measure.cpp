// measure_zip on arbitrary bytes: it never reads outside them nor crashes, it says the same as our
// zip reader listing the archive itself, and an archive it lets through is one that libarchive, a
// reader nobody here wrote, reads alike: the same entries in the same order, each read to its end
// without error, files unpacking to the sizes they declare and links leading to the same targets.
#include <archive.h>
#include <archive_entry.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "check.hpp"
#include "os/zip_measure.hpp"
#include "os/zip_reader.hpp"

using namespace zvm::os;

namespace {

// Small enough that no input keeps a run busy for long.
constexpr ExtractionLimits kLimits{.max_total_bytes = std::uint64_t{1} << 20, .max_entries = 256};

struct Listed {
    std::string name;
    EntryKind kind;
    std::uint64_t size;
    std::string link_target;
};

// Every entry as our reader reads it, or nullopt when it fails.
std::optional<std::vector<Listed>> list_ours(std::span<const std::uint8_t> bytes) {
    auto reader = ZipReader::over(bytes);
    if (!reader) return std::nullopt;
    std::vector<Listed> listed;
    for (;;) {
        auto entry = reader->next_entry();
        if (!entry) return std::nullopt;
        if (!*entry) return listed;
        Listed item{(*entry)->name, (*entry)->kind, (*entry)->size, {}};
        for (;;) {
            const auto chunk = reader->read_data();
            if (!chunk) return std::nullopt;
            if (chunk->empty()) break;
            if (item.kind == EntryKind::link) item.link_target.append(chunk->begin(), chunk->end());
        }
        listed.push_back(std::move(item));
    }
}

struct ReadDeleter {
    void operator()(archive* a) const noexcept { archive_read_free(a); }
};

void check_libarchive_reads_alike(std::span<const std::uint8_t> bytes, const std::vector<Listed>& ours) {
    std::unique_ptr<archive, ReadDeleter> reader(archive_read_new());
    FUZZ_CHECK(reader != nullptr);
    archive_read_support_format_zip(reader.get());
    FUZZ_CHECK(archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) == ARCHIVE_OK);
    for (const Listed& expected : ours) {
        archive_entry* entry = nullptr;
        FUZZ_CHECK(archive_read_next_header(reader.get(), &entry) >= ARCHIVE_WARN);
        const char* name = archive_entry_pathname(entry);
        FUZZ_CHECK(name != nullptr);
        // Folders and files may be told apart otherwise (libarchive also takes a folder from the
        // MS-DOS attribute, and a name ending with "/" is a folder to it whatever the mode says),
        // and it ends a folder's name with "/" where the archive does not.
        const mode_t type = archive_entry_filetype(entry);
        FUZZ_CHECK(expected.name == name || (type == AE_IFDIR && expected.name + "/" == name));
        FUZZ_CHECK((type == AE_IFLNK) == (expected.kind == EntryKind::link));
        std::uint64_t unpacked = 0;
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        int read;
        while ((read = archive_read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK)
            unpacked += size;
        FUZZ_CHECK(read == ARCHIVE_EOF);
        if (type == AE_IFREG && expected.kind == EntryKind::file) FUZZ_CHECK(unpacked == expected.size);
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            FUZZ_CHECK(target != nullptr && expected.link_target == target);
        }
    }
    archive_entry* entry = nullptr;
    FUZZ_CHECK(archive_read_next_header(reader.get(), &entry) == ARCHIVE_EOF);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const ExtractOutcome outcome = measure_zip(bytes, kLimits);
    if (outcome.status != Extraction::extracted) return 0;
    const auto ours = list_ours(bytes);
    FUZZ_CHECK(ours.has_value());
    check_libarchive_reads_alike(bytes, *ours);
    return 0;
}
