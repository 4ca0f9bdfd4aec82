/*
 * Unpacks a zip in two stages: extract_zip has measure_zip judge the archive, and only one that
 * passes goes on to ditto or libarchive. On the libarchive path, extract_with_libarchive sets up
 * the disk writer and write_zip feeds it, taking each entry through ExtractionRules, then its
 * header, its data blocks and its finish. Refusals travel up as ExtractOutcome values, while the
 * plain string error is kept for a ditto that could not be run.
 */
#include "os/archive.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/record_read.hpp"
#include "base/result.hpp"
#include "os/extraction_rules.hpp"
#include "os/process.hpp"
#include "os/zip_measure.hpp"

#if !defined(__APPLE__)
#include <archive.h>
#include <archive_entry.h>
#endif

namespace zvm::os {
namespace {

namespace fs = std::filesystem;

ExtractOutcome failed(std::string reason) {
    return extraction_failed(std::move(reason));
}

#if !defined(__APPLE__)
struct ReadDeleter {
    void operator()(archive* a) const noexcept { archive_read_free(a); }
};
// Freeing also closes the writer, but the result of that close is lost; the success path therefore
// closes explicitly first.
struct WriteDeleter {
    void operator()(archive* a) const noexcept { archive_write_free(a); }
};

// The text belongs to the handle, so it is copied before the handle can be freed.
std::string archive_text(archive* a, std::string_view fallback) {
    const char* text = archive_error_string(a);
    return text != nullptr ? std::string(text) : std::string(fallback);
}

// Devices, FIFOs, sockets and an unset type all become `other`, which admit_entry refuses.
EntryKind kind_of(mode_t type) {
    switch (type) {
        case AE_IFREG:
            return EntryKind::file;
        case AE_IFDIR:
            return EntryKind::folder;
        case AE_IFLNK:
            return EntryKind::link;
        default:
            return EntryKind::other;
    }
}

// Writes every entry below `root` (the canonical extraction folder), holding each to the rules
// again as it goes, since the archive may have changed since it was measured.
Admission write_zip(const fs::path& archive_path, const ExtractionLimits& limits, archive* writer,
                    const fs::path& root) {
    // Declared before the reader so that it is destroyed after it: libarchive reads from this
    // descriptor and does not close it.
    auto file = base::open_record(archive_path);  // as the measure opened it: no link, a regular file
    if (!file) return std::unexpected(failed(std::move(file).error()));
    std::unique_ptr<archive, ReadDeleter> reader(archive_read_new());
    if (!reader) return std::unexpected(failed("libarchive could not be set up"));
    archive_read_support_format_zip(reader.get());
    if (archive_read_open_fd(reader.get(), file->get(), 64 * 1024) != ARCHIVE_OK)
        return std::unexpected(failed(archive_text(reader.get(), "cannot open the archive")));

    // Starts from zero, so this pass counts on its own and owes nothing to the measure's totals.
    ExtractionRules rules(limits);
    for (;;) {
        archive_entry* entry = nullptr;
        const int next = archive_read_next_header(reader.get(), &entry);
        if (next == ARCHIVE_EOF) break;
        // libarchive's codes fall as they get worse: a warning (-20) passes here, a failure (-25)
        // or a fatal error (-30) does not.
        if (next < ARCHIVE_WARN)
            return std::unexpected(failed(archive_text(reader.get(), "unreadable entry")));

        const char* raw_name = archive_entry_pathname(entry);
        // A copy, since setting the entry's pathname below replaces the string raw_name points to.
        // A missing name becomes "", which admit_entry refuses.
        const std::string name = raw_name != nullptr ? raw_name : "";
        // Must come before the other admit calls: it makes this entry the current one and resets
        // its byte counts.
        TRY(rules.admit_entry(name, kind_of(archive_entry_filetype(entry))));
        if (archive_entry_filetype(entry) == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            TRY(rules.admit_link_target(target != nullptr ? target : ""));
        }
        const char* hardlink = archive_entry_hardlink(entry);
        if (hardlink != nullptr) TRY(rules.admit_hard_link_target(hardlink));
        // A negative size is raised to 0, as the cast would turn -1 into 2^64 - 1. An entry
        // without a declared size is counted only as its blocks arrive.
        if (archive_entry_size_is_set(entry) != 0)
            TRY(rules.admit_declared_size(
                static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0))));

        // The target is named from the extraction folder; left relative, it would be looked up
        // from the working directory.
        if (hardlink != nullptr) archive_entry_copy_hardlink(entry, (root / hardlink).c_str());
        // Drops the set-user-ID, set-group-ID and sticky bits: 04755 becomes 0755.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
        // Relies on admit_entry having refused absolute names: joining an absolute path would
        // discard `root` altogether.
        archive_entry_copy_pathname(entry, (root / name).c_str());
        if (archive_write_header(writer, entry) < ARCHIVE_WARN)
            return std::unexpected(failed(archive_text(writer, "cannot write " + name)));
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        int read;
        while ((read = archive_read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK) {
            // Each block is admitted before it is written, so bytes beyond the limit never reach
            // the disk.
            TRY(rules.admit_unpacked(size));
            if (archive_write_data_block(writer, block, size, offset) < ARCHIVE_WARN)
                return std::unexpected(failed(archive_text(writer, "cannot write " + name)));
        }
        // Stricter than for headers: a mere warning also ends the loop above and counts as a
        // failure, since the contents may be incomplete.
        if (read != ARCHIVE_EOF)
            return std::unexpected(failed(archive_text(reader.get(), "cannot read " + name)));
        if (archive_write_finish_entry(writer) < ARCHIVE_WARN)
            return std::unexpected(failed(archive_text(writer, "cannot write " + name)));
    }
    return {};
}

[[maybe_unused]] ExtractOutcome extract_with_libarchive(const fs::path& archive_path, const fs::path& into,
                                                        const ExtractionLimits& limits) {
    std::error_code error;
    // ARCHIVE_EXTRACT_SECURE_SYMLINKS looks at every component of the joined path, so a link in
    // the folder's own path would get entries refused. This also fails when the folder does not
    // exist.
    const fs::path root = fs::canonical(into, error);  // no link left in the prefix of every name
    if (error) return failed(error.message());

    std::unique_ptr<archive, WriteDeleter> writer(archive_write_disk_new());
    if (!writer) return failed("libarchive could not be set up");
    // The names handed to the writer are the folder joined with the entry's checked name, so the
    // absolute-path flag cannot be used; write_zip checks the entry's own name instead.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    const Admission written = write_zip(archive_path, limits, writer.get(), root);
    if (!written) return written.error();
    // Folder permissions and times are set here, after their contents.
    if (archive_write_close(writer.get()) < ARCHIVE_WARN)
        return failed(archive_text(writer.get(), "cannot finish the folder"));
    return ExtractOutcome{Extraction::extracted, {}};
}
#endif  // !__APPLE__

// Takes no limits, because nothing is counted while ditto writes: the measure beforehand is the
// only check. A command that could not be run is the string error; one that ran and exited badly
// is a `failed` outcome. Compiled on every platform but called only on Apple's, hence
// maybe_unused.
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
        // "-x.zip" becomes "./-x.zip"; "/a/b.zip" stays as it is.
        return path.is_absolute() ? path.string() : "./" + path.string();
    };
    return {"-x", "-k", operand(archive_path), operand(into)};
}

std::expected<ExtractOutcome, std::string> extract_zip(const fs::path& archive_path, const fs::path& into,
                                                       const ExtractionLimits& limits) {
    const ExtractOutcome measured = measure_zip(archive_path, limits);
    // From the measure, `extracted` means only that the archive passed; nothing has been written
    // yet. Any other status is the final answer.
    if (measured.status != Extraction::extracted) return measured;
#if defined(__APPLE__)
    return extract_with_ditto(archive_path, into);
#else
    return extract_with_libarchive(archive_path, into, limits);
#endif
}

}  // namespace zvm::os
