/*
 * Uploads the site pages and the staged macOS archive to storage, then purges the delivery
 * network's cache. Local checks run first, then hosts, API key and storage zone are resolved, and
 * only then does the upload loop start. The table from uploads() drives both the checks and the
 * loop. The first error ends the run, and files already uploaded stay in place.
 */
#include "zvm_install/release/publish.hpp"

#include <array>
#include <filesystem>

#include "base/fileio.hpp"
#include "zvm_install/foundation/build_settings.hpp"
#include "zvm_install/installer/status.hpp"
#include "zvm_install/release/bunny.hpp"
#include "zvm_install/release/credentials.hpp"
#include "zvm_install/release/release_site.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kApiKeyLabel = "bunny.api_key";
constexpr std::string_view kStorageZoneVariable = "BUNNY_STORAGE_ZONE";
constexpr std::string_view kStoragePasswordVariable = "BUNNY_STORAGE_PASSWORD";
constexpr std::string_view kStorageRegionVariable = "BUNNY_STORAGE_REGION";

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kCss = "text/css; charset=utf-8";
constexpr std::string_view kZip = "application/zip";
constexpr std::string_view kJson = "application/json";

// A required entry is always attempted, so failing to read it ends the run; an optional one is
// skipped when its source is not a regular file.
struct Upload {
    fs::path source;  // under the source tree
    std::string remote_path;
    std::string_view content_type;
    bool required;
};

std::string release_file(std::string_view name) {
    return std::string(release_site::kCurrentReleasePath) + "/" + std::string(name);
}

// The order is part of the contract: publish() picks index.html as entry 0 and the archive as
// entry 3 by position, and uploads from first to last. Inserting or moving a row means updating
// those indexes.
std::array<Upload, 5> uploads(const fs::path& source_tree) {
    const fs::path site = source_tree / "packaging" / "zvm-info";
    const fs::path dist = source_tree / "dist" / "platform" / "zvm-basic-connector-macos-arm64";
    return {{
        {site / "index.html", "index.html", kHtml, true},
        {site / "styles.css", "styles.css", kCss, false},
        {site / "privacy.html", "privacy.html", kHtml, false},
        {dist / release_site::kArchiveName, release_file(release_site::kArchiveName), kZip, true},
        {dist / release_site::kManifestName, release_file(release_site::kManifestName), kJson, false},
    }};
}

std::string lower_ascii(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

// The storage zone from the environment when both its name and its password are there.
std::optional<bunny::StorageZone> storage_zone_from_environment() {
    // Name and password count only as a pair; with just one set, both are ignored and the zone is
    // discovered through the API, so a name is never combined with another zone's password.
    auto name = environment_value(kStorageZoneVariable);
    auto password = environment_value(kStoragePasswordVariable);
    if (!name || !password) return std::nullopt;
    bunny::StorageZone zone;
    zone.name = std::string(name->expose());
    zone.password = std::move(*password);
    // Lower case as the API's regions, so "DE" is the default region and "NY" names "ny.".
    if (auto region = environment_value(kStorageRegionVariable)) zone.region = lower_ascii(region->expose());
    return zone;
}

}  // namespace

std::string missing_staged_zip(std::string_view path) {
    return "missing staged zip at " + std::string(path) + "; run packaging/macos/build-platform-zip.sh";
}

Result<void> publish() {
    const fs::path source_tree = settings::dev_source_dir();
    const auto files = uploads(source_tree);
    const Upload& archive = files[3];
    // Both required files are checked before any credential is loaded, so a missing build fails
    // without a phrase prompt or network request.
    if (!is_regular_file_at(archive.source)) return fail(missing_staged_zip(archive.source.string()));
    if (!is_regular_file_at(files[0].source)) return fail(std::string(kIndexHtmlMissing));
    const std::string site_host = TRY(settings::release_site_host());
    const std::string storage_host = TRY(settings::bunny_storage_host());

    // Needed even when the environment supplies the zone, because the purge at the end also uses
    // it.
    const SecretString api_key = TRY(load_secret(kApiKeyLabel));
    std::optional<bunny::StorageZone> zone = storage_zone_from_environment();
    if (!zone) zone = TRY(bunny::discover_storage_zone(api_key, site_host));
    print_status("storage_zone", zone->name);
    print_status("storage_region", zone->region.empty() ? "default" : zone->region);

    const std::string base = bunny::storage_base(storage_host, zone->region, zone->name);
    for (const Upload& upload : files) {
        if (!upload.required && !is_regular_file_at(upload.source)) continue;
        const std::string body = TRY(read_file(upload.source));
        TRY(bunny::put(base, zone->password, upload.remote_path,
                       std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()),
                       upload.content_type));
    }

    // Purging comes after the last upload; done earlier, the cache could refill with old files.
    TRY(bunny::purge_zvm_info_pullzone(api_key, site_host));
    print_status("publish", "ok");
    print_status("mac", "https://" + site_host + "/" + archive.remote_path);
    return {};
}

}  // namespace zvm::install
