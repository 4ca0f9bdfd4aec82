#include "zvm_install/delivery/features_manifest.hpp"

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "base/fileio.hpp"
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
};

// The manifest an update of this process wrote last, and the stamp the file had right after. While
// the file at that path keeps the stamp, its bytes are these (the log's chain head is trusted the
// same way): the next update appends to them without reading or parsing the file.
struct KnownManifest {
    fs::path path;
    FileStamp stamp;
    ManifestText manifest;
};

std::mutex g_known_mutex;
std::optional<KnownManifest> g_known;  // guarded by g_known_mutex

Result<Json> load_manifest(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        Json manifest = Json::object();
        manifest["schema"] = kFeaturesManifestSchema;
        manifest["features"] = Json::array();
        return manifest;
    }
    const std::string text = TRY(read_record(path, kFeaturesManifestSizeLimit));
    auto manifest = parse_json(text);
    if (!manifest) return fail(std::string(kFeaturesManifestCorrupt));
    return std::move(*manifest);
}

// The manifest at `path`, checked, in the rewritten form.
Result<ManifestText> read_manifest(const fs::path& path) {
    const Json manifest = TRY(load_manifest(path));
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
    return rewritten;
}

// Appends an entry, given as its own rewritten form, to the "features" array: the bytes a rewrite of
// the whole document with the entry added would give. The entry's lines after the first move in by
// the entry's level, as they do when the writer reaches them inside the array.
void append_entry(ManifestText& manifest, std::string_view entry) {
    std::string element = manifest.features_empty ? "\n" : ",\n";
    element.reserve(element.size() + entry.size() + 64);
    element += kEntryIndent;
    for (const char c : entry) {
        element += c;
        if (c == '\n') element += kEntryIndent;
    }
    if (manifest.features_empty) {
        // "[]" becomes "[" element "\n  ]".
        manifest.text.insert(manifest.features_end, element + "\n  ");
        manifest.features_end += element.size();
        manifest.features_empty = false;
    } else {
        manifest.text.insert(manifest.features_end, element);
        manifest.features_end += element.size();
    }
}

}  // namespace

fs::path features_manifest_path(const fs::path& install_root) {
    return install_root / names::kFeaturesManifest;
}

Result<void> record_inventory(const fs::path& install_root, const Json& entry) {
    const fs::path path = features_manifest_path(install_root);
    const std::lock_guard lock(g_known_mutex);
    // Whatever happens below, the known manifest is spent: only a completed update leaves one.
    std::optional<KnownManifest> known = std::exchange(g_known, std::nullopt);
    if (known && known->path == path) {
        const auto stamp = file_stamp(path);
        if (!stamp || *stamp != known->stamp) known.reset();
    } else {
        known.reset();
    }
    ManifestText manifest = known ? std::move(known->manifest) : TRY(read_manifest(path));
    append_entry(manifest, TRY(dump_pretty_sorted(entry)));
    TRY(write_atomic_private(path, manifest.text));
    // A stamp that cannot be taken only means the next update reads the file.
    if (const auto stamp = file_stamp(path)) {
        g_known = KnownManifest{.path = path, .stamp = *stamp, .manifest = std::move(manifest)};
    }
    return {};
}

Result<void> write_empty_features_status(const fs::path& install_root) {
    return write_atomic_private(features_manifest_path(install_root), kEmptyFeaturesManifest);
}

}  // namespace zvm::install
