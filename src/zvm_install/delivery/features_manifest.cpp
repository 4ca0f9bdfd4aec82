#include "zvm_install/delivery/features_manifest.hpp"

#include <system_error>

#include "base/fileio.hpp"
#include "base/record_read.hpp"
#include "zvm_install/foundation/paths.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;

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

}  // namespace

fs::path features_manifest_path(const fs::path& install_root) {
    return install_root / names::kFeaturesManifest;
}

Result<void> record_inventory(const fs::path& install_root, const Json& entry) {
    const fs::path path = features_manifest_path(install_root);
    Json manifest = TRY(load_manifest(path));
    if (!has_string_member(manifest, "schema", kFeaturesManifestSchema)) {
        return fail(std::string(kFeaturesManifestSchemaMismatch));
    }
    const auto features = manifest.find("features");
    if (features == manifest.end() || !features->is_array()) {
        return fail(std::string(kFeaturesManifestArrayMissing));
    }
    features->push_back(entry);
    const std::string text = TRY(dump_pretty_sorted(manifest));
    return write_atomic_private(path, text);
}

Result<void> write_empty_features_status(const fs::path& install_root) {
    return write_atomic_private(features_manifest_path(install_root), kEmptyFeaturesManifest);
}

}  // namespace zvm::install
