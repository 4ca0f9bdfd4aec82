#include "os/archive.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include "os/process.hpp"

#if !defined(__APPLE__)
#include <archive.h>
#include <archive_entry.h>
#endif

namespace zvm::os {
namespace {

namespace fs = std::filesystem;

ExtractOutcome failed(std::string reason) {
    return ExtractOutcome{Extraction::failed, std::move(reason)};
}

#if !defined(__APPLE__)
ExtractOutcome too_large(const std::string& name) {
    return ExtractOutcome{Extraction::too_large, "entries unpack beyond the limit at " + name};
}

// The components of a slash-separated name, "" and "." left out.
std::vector<std::string_view> components(std::string_view name) {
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

// An entry's name, or a hard link's target: relative, with no ".." component, naming something.
bool is_inside_name(std::string_view name) {
    if (name.empty() || name.front() == '/') return false;
    const auto parts = components(name);
    if (parts.empty()) return false;
    for (std::string_view part : parts) {
        if (part == "..") return false;
    }
    return true;
}

// A symbolic link's target, seen from the folder of the link `entry`: relative, with ".." only as
// leading components, and those not climbing above the extraction folder. Since every link
// extracted obeys this rule and no entry is written through a link, every link resolves inside the
// extraction folder, whatever order the entries come in.
bool is_inside_link(std::string_view entry, std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    std::size_t depth = components(entry).size() - 1;  // the folders above the link
    bool descending = false;
    for (std::string_view part : components(target)) {
        if (part != "..") {
            descending = true;
            continue;
        }
        if (descending || depth == 0) return false;
        --depth;
    }
    return true;
}

struct ReadDeleter {
    void operator()(archive* a) const noexcept { archive_read_free(a); }
};
struct WriteDeleter {
    void operator()(archive* a) const noexcept { archive_write_free(a); }
};

std::string archive_text(archive* a, std::string_view fallback) {
    const char* text = archive_error_string(a);
    return text != nullptr ? std::string(text) : std::string(fallback);
}

// Counts entries and unpacked bytes against the limits.
class Budget {
public:
    explicit Budget(const ExtractionLimits& limits) : limits_(limits) {}

    [[nodiscard]] bool admit_entry() {
        if (entries_ == limits_.max_entries) return false;
        ++entries_;
        return true;
    }
    [[nodiscard]] bool admit_bytes(std::uint64_t bytes) {
        if (bytes > limits_.max_total_bytes - bytes_) return false;
        bytes_ += bytes;
        return true;
    }

private:
    ExtractionLimits limits_;
    std::uint64_t entries_ = 0;
    std::uint64_t bytes_ = 0;  // never above limits_.max_total_bytes
};

// One pass over the archive: every entry checked (name, kind, link target) and counted. With a
// disk writer, each entry is written below `root` (the canonical extraction folder); without one,
// the contents are decompressed, counted and dropped.
ExtractOutcome walk_zip(const fs::path& archive_path, const ExtractionLimits& limits, archive* writer,
                        const fs::path& root) {
    std::unique_ptr<archive, ReadDeleter> reader(archive_read_new());
    if (!reader) return failed("libarchive could not be set up");
    archive_read_support_format_zip(reader.get());
    if (archive_read_open_filename(reader.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK)
        return failed(archive_text(reader.get(), "cannot open the archive"));

    Budget budget(limits);
    for (;;) {
        archive_entry* entry = nullptr;
        const int next = archive_read_next_header(reader.get(), &entry);
        if (next == ARCHIVE_EOF) break;
        if (next < ARCHIVE_WARN) return failed(archive_text(reader.get(), "unreadable entry"));
        if (!budget.admit_entry()) return ExtractOutcome{Extraction::too_many_entries, "too many entries"};

        const char* raw_name = archive_entry_pathname(entry);
        const std::string name = raw_name != nullptr ? raw_name : "";
        if (!is_inside_name(name)) return failed("entry outside the folder: " + name);
        const mode_t type = archive_entry_filetype(entry);
        if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
            return failed("entry that is not a file, folder or link: " + name);
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (target == nullptr || !is_inside_link(name, target))
                return failed("link leading outside the folder: " + name);
        }
        const char* hardlink = archive_entry_hardlink(entry);
        if (hardlink != nullptr && !is_inside_name(hardlink))
            return failed("hard link to outside the folder: " + name);
        // An entry's declared size counts as soon as its header is read, so that one declaring more
        // than is left is refused before a byte of it is decompressed; the bytes that actually
        // arrive count as far as they go beyond it, since a declaration may lie.
        std::uint64_t counted = 0;
        if (archive_entry_size_is_set(entry) != 0) {
            counted = static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
            if (!budget.admit_bytes(counted)) return too_large(name);
        }
        if (writer != nullptr) {
            if (hardlink != nullptr) archive_entry_copy_hardlink(entry, (root / hardlink).c_str());
            archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
            archive_entry_copy_pathname(entry, (root / name).c_str());
            if (archive_write_header(writer, entry) < ARCHIVE_WARN)
                return failed(archive_text(writer, "cannot write " + name));
        }
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        std::uint64_t delivered = 0;
        int read;
        while ((read = archive_read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK) {
            delivered += size;
            if (delivered > counted) {
                if (!budget.admit_bytes(delivered - counted)) return too_large(name);
                counted = delivered;
            }
            if (writer != nullptr && archive_write_data_block(writer, block, size, offset) < ARCHIVE_WARN)
                return failed(archive_text(writer, "cannot write " + name));
        }
        if (read != ARCHIVE_EOF) return failed(archive_text(reader.get(), "cannot read " + name));
        if (writer != nullptr && archive_write_finish_entry(writer) < ARCHIVE_WARN)
            return failed(archive_text(writer, "cannot write " + name));
    }
    return ExtractOutcome{Extraction::extracted, {}};
}

// Reads the whole archive, writing nothing: whether it may be extracted.
ExtractOutcome measure_zip(const fs::path& archive_path, const ExtractionLimits& limits) {
    return walk_zip(archive_path, limits, nullptr, {});
}

[[maybe_unused]] ExtractOutcome extract_with_libarchive(const fs::path& archive_path, const fs::path& into,
                                                        const ExtractionLimits& limits) {
    std::error_code error;
    const fs::path root = fs::canonical(into, error);  // no link left in the prefix of every name
    if (error) return failed(error.message());

    std::unique_ptr<archive, WriteDeleter> writer(archive_write_disk_new());
    if (!writer) return failed("libarchive could not be set up");
    // The names handed to the writer are the folder joined with the entry's checked name, so the
    // absolute-path flag cannot be used; walk_zip checks the entry's own name instead.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    ExtractOutcome outcome = walk_zip(archive_path, limits, writer.get(), root);
    if (outcome.status != Extraction::extracted) return outcome;
    // Folder permissions and times are set here, after their contents.
    if (archive_write_close(writer.get()) < ARCHIVE_WARN)
        return failed(archive_text(writer.get(), "cannot finish the folder"));
    return outcome;
}
#endif  // !__APPLE__

[[maybe_unused]] std::expected<ExtractOutcome, std::string> extract_with_ditto(const fs::path& archive_path,
                                                                               const fs::path& into) {
    Command command;
    command.program = "ditto";
    command.arguments = ditto_extract_arguments(archive_path, into);
    command.standard_output = Output::inherit;
    command.standard_error = Output::inherit;
    const auto completion = run(command);
    if (!completion) return std::unexpected(completion.error().text());
    if (!completion->succeeded()) return failed("ditto exited unsuccessfully");
    return ExtractOutcome{Extraction::extracted, {}};
}

}  // namespace

std::vector<std::string> ditto_extract_arguments(const fs::path& archive_path, const fs::path& into) {
    // A relative path is led by "./", so that no name can be read as an option.
    const auto operand = [](const fs::path& path) {
        return path.is_absolute() ? path.string() : "./" + path.string();
    };
    return {"-x", "-k", operand(archive_path), operand(into)};
}

std::expected<ExtractOutcome, std::string> extract_zip(const fs::path& archive_path, const fs::path& into,
                                                       [[maybe_unused]] const ExtractionLimits& limits) {
#if defined(__APPLE__)
    // No zip reader is linked on macOS: ditto's extraction is not measured first (see archive.hpp).
    return extract_with_ditto(archive_path, into);
#else
    const ExtractOutcome measured = measure_zip(archive_path, limits);
    if (measured.status != Extraction::extracted) return measured;
    return extract_with_libarchive(archive_path, into, limits);
#endif
}

}  // namespace zvm::os
