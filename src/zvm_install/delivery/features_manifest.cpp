#include "zvm_install/delivery/features_manifest.hpp"

#include <sys/stat.h>

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "base/fileio.hpp"
#include "base/in_place_append.hpp"
#include "base/record_read.hpp"
#include "zvm_install/foundation/paths.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;

// In the rewritten form every structural line feed is followed by the indentation of its level (two
// spaces a level) and no string holds a raw line feed, so these texts occur exactly once: where the
// top-level "features" member begins, and where its array closes.
constexpr std::string_view kFeaturesMember = "\n  \"features\": [";
constexpr std::string_view kFeaturesClose = "\n  ]";
// An entry is an element at the second level.
constexpr std::string_view kEntryIndent = "    ";

// A manifest in the rewritten form, with the place where the next entry goes.
struct ManifestText {
    std::string text;
    // Offset of the "]" of an empty "features" array, or of the kFeaturesClose of a filled one.
    std::size_t features_end = 0;
    bool features_empty = true;
    // The stamp of the file the text was read from, when its bytes are already this form.
    std::optional<FileStamp> rewritten_file;
};

// The manifest an update of this process wrote last, open for appending, and the stamp the file had
// right after. While the file at that path keeps the stamp, its bytes are the ones written (the log's
// chain head is trusted the same way): the next entry is inserted in place, without reading,
// parsing or writing the entries before it.
struct KnownManifest {
    fs::path path;
    FileStamp stamp;
    InPlaceAppender appender;
};

std::mutex g_known_mutex;
std::optional<KnownManifest> g_known;  // guarded by g_known_mutex

Result<Json> parse_manifest(std::string_view text) {
    auto manifest = parse_json(text);
    if (!manifest) return fail(std::string(kFeaturesManifestCorrupt));
    return std::move(*manifest);
}

// The manifest at `path`, checked, in the rewritten form. No regular file there starts a new one.
Result<ManifestText> read_manifest(const fs::path& path) {
    Json manifest = Json::object();
    std::optional<FileStamp> stamp;
    std::string bytes;
    if (is_regular_file_at(path)) {
        const UniqueFd fd = TRY(open_record(path));
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return fail_errno();
        if (static_cast<std::uint64_t>(st.st_size) > kFeaturesManifestSizeLimit ||
            !TRY(read_to_end(fd.get(), bytes, static_cast<std::size_t>(st.st_size), kFeaturesManifestSizeLimit))) {
            return fail(file_too_large_text(kFeaturesManifestSizeLimit));
        }
        stamp = stamp_of(st);
        manifest = TRY(parse_manifest(bytes));
    } else {
        manifest["schema"] = kFeaturesManifestSchema;
        manifest["features"] = Json::array();
    }
    if (!has_string_member(manifest, "schema", kFeaturesManifestSchema)) {
        return fail(std::string(kFeaturesManifestSchemaMismatch));
    }
    const auto features = manifest.find("features");
    if (features == manifest.end() || !features->is_array()) {
        return fail(std::string(kFeaturesManifestArrayMissing));
    }
    ManifestText rewritten;
    rewritten.text = TRY(dump_pretty_sorted(manifest));
    const std::size_t open = rewritten.text.find(kFeaturesMember) + kFeaturesMember.size();
    rewritten.features_empty = features->empty();
    rewritten.features_end =
        rewritten.features_empty ? open : rewritten.text.find(kFeaturesClose, open);
    if (stamp && bytes == rewritten.text) rewritten.rewritten_file = stamp;
    return rewritten;
}

// An entry, given as its own rewritten form, as the array element a rewrite of the whole document
// with the entry added would give: the entry's lines after the first move in by the entry's level,
// as they do when the writer reaches them inside the array.
std::string array_element(std::string_view entry, bool first) {
    std::string element = first ? "\n" : ",\n";
    element.reserve(element.size() + entry.size() + 64);
    element += kEntryIndent;
    for (const char c : entry) {
        element += c;
        if (c == '\n') element += kEntryIndent;
    }
    return element;
}

// Writes the whole manifest with the entry added, atomically, and opens the result for appending.
Result<std::optional<KnownManifest>> rewrite_with_entry(const fs::path& path, ManifestText manifest,
                                                        std::string_view entry) {
    const std::string element = array_element(entry, manifest.features_empty);
    const std::size_t features_end = manifest.features_end + element.size();
    // "[]" becomes "[" element "\n  ]": the array's close gets its own line.
    manifest.text.insert(manifest.features_end, manifest.features_empty ? element + "\n  " : element);
    // A record of an append to the file being replaced must not be applied to the new one.
    TRY(discard_undo_record(path));
    TRY(write_atomic_private(path, manifest.text));
    // What cannot be opened for appending only means the next update reads the file.
    const auto stamp = file_stamp(path);
    if (!stamp) return std::nullopt;
    auto appender = InPlaceAppender::open(path, *stamp, features_end, manifest.text.substr(features_end));
    if (!appender) return std::nullopt;
    return KnownManifest{.path = path, .stamp = *stamp, .appender = std::move(*appender)};
}

}  // namespace

fs::path features_manifest_path(const fs::path& install_root) {
    return install_root / names::kFeaturesManifest;
}

Result<void> record_inventory(const fs::path& install_root, const Json& entry) {
    const fs::path path = features_manifest_path(install_root);
    const std::string dumped_entry = TRY(dump_pretty_sorted(entry));
    const std::lock_guard lock(g_known_mutex);
    // Whatever happens below, the known manifest is spent: only a completed update leaves one.
    std::optional<KnownManifest> known = std::exchange(g_known, std::nullopt);
    if (known && known->path == path) {
        const auto stamp = file_stamp(path);
        if (!stamp || *stamp != known->stamp) known.reset();
    } else {
        known.reset();
    }
    if (!known) {
        TRY(settle_in_place_append(path));
        ManifestText manifest = TRY(read_manifest(path));
        if (manifest.rewritten_file && !manifest.features_empty) {
            auto appender = InPlaceAppender::open(path, *manifest.rewritten_file, manifest.features_end,
                                                  manifest.text.substr(manifest.features_end));
            if (appender) {
                known = KnownManifest{
                    .path = path, .stamp = *manifest.rewritten_file, .appender = std::move(*appender)};
            }
        }
        if (!known) {
            g_known = TRY(rewrite_with_entry(path, std::move(manifest), dumped_entry));
            return {};
        }
    }
    known->stamp = TRY(known->appender.insert(array_element(dumped_entry, false)));
    g_known = std::move(known);
    return {};
}

Result<void> settle_features_manifest(const fs::path& install_root) {
    const std::lock_guard lock(g_known_mutex);
    return settle_in_place_append(features_manifest_path(install_root));
}

Result<void> write_empty_features_status(const fs::path& install_root) {
    return write_atomic_private(features_manifest_path(install_root), kEmptyFeaturesManifest);
}

}  // namespace zvm::install
