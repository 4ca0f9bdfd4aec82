// The Bunny content delivery network, as publishing uses it: its HTTP API (pull zones, storage
// zones, cache purge) and its storage upload endpoint.
//
//   GET  https://<API host>/pullzone | /storagezone     AccessKey: <API key>, Accept: application/json
//   POST https://<API host>/pullzone/<Id>/purgeCache    the same headers, no body
//   PUT  <storage base>/<remote path>                   AccessKey: <zone password>, Content-Type
//
// Storage base: "https://<storage host>/<zone>" for the region "" or "de", else
// "https://<region>.<storage host>/<zone>".
//
// Pull zones carry "Id" (unsigned integer), "Name", "Hostnames" ([{"Value": host}]) and
// "StorageZoneId"; storage zones "Id", "Name", "Password" and "Region". A storage zone list holds
// every zone's password: the JSON values read from it are wiped when they are dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "zvm_install/groundwork.hpp"

namespace zvm::install::bunny {

inline constexpr std::string_view kPullZonesPath = "/pullzone";
inline constexpr std::string_view kStorageZonesPath = "/storagezone";

inline constexpr std::string_view kStorageZoneNameMissing = "storage zone name missing";
inline constexpr std::string_view kStorageZonePasswordMissing = "storage zone password missing";
inline constexpr std::string_view kStorageZoneListInvalid = "Bunny storage zone list is invalid";
inline constexpr std::string_view kNoStorageZones = "no Bunny storage zones found";

// A JSON value whose strings are wiped when it is dropped.
class WipedJson {
public:
    explicit WipedJson(base::Json value) : value_(std::move(value)) {}
    ~WipedJson();
    WipedJson(WipedJson&& other) noexcept = default;
    WipedJson& operator=(WipedJson&&) = delete;
    WipedJson(const WipedJson&) = delete;
    WipedJson& operator=(const WipedJson&) = delete;

    [[nodiscard]] const base::Json& get() const noexcept { return value_; }

private:
    base::Json value_;
};

// The storage zone credentials publishing uploads with.
struct StorageZone {
    std::string name;
    base::SecretString password;
    std::string region;  // trimmed, ASCII lower case; empty for the default region
};

// GET of an API path. Errors: "Bunny API {path} failed: {the client's description}" (a failed
// request, any status of 400 or above included); "Bunny API {path} JSON failed: {the JSON reader's
// text}".
[[nodiscard]] base::Result<WipedJson> bunny_get(const base::SecretString& api_key, std::string_view path);

// PUT of `body` to storage base + "/" + the remote path without its leading "/" characters; prints
// "uploaded={path} bytes={size}". Errors: "upload failed {path}: {the client's description}";
// "upload failed {path}: HTTP {status}" for another status below 400 outside 200 to 299.
[[nodiscard]] base::Result<void> put(std::string_view storage_base, const base::SecretString& password,
                                     std::string_view remote_path, std::span<const std::uint8_t> body,
                                     std::string_view content_type);

// The storage zone's name, password and region. Errors: kStorageZoneNameMissing (no text "Name"),
// kStorageZonePasswordMissing (no text "Password"). A "Region" that is absent or not text is the
// default region.
[[nodiscard]] base::Result<StorageZone> zone_fields(const base::Json& storage_zone);

// The storage base of a zone in a region on a storage host.
[[nodiscard]] std::string storage_base(std::string_view storage_host, std::string_view region,
                                       std::string_view zone_name);

// Whether one of the pull zone's "Hostnames" has a "Value" that is the release site host or ends with
// "." and it, both compared in lower case and without a port.
[[nodiscard]] bool serves_host(const base::Json& pull_zone, std::string_view site_host);

// The pull zone of the release site in a pull zone list: the first that serves the site host, else
// the first whose "Name" is "zvm-info" or "zvminfo" in any letter case; none when there is neither
// (or the list is not an array).
[[nodiscard]] const base::Json* find_site_pull_zone(const base::Json& pull_zones, std::string_view site_host);

// The storage zone to fall back on in a non-empty storage zone list: the first whose "Name", in lower
// case, contains "zvm" or "info", else the first.
[[nodiscard]] const base::Json& fallback_storage_zone(const base::Json& storage_zones);

// The unsigned integer member `name` of an object, if it is one.
[[nodiscard]] std::optional<std::uint64_t> unsigned_member(const base::Json& object, std::string_view name);

// Finds the release site's storage zone through the API: its pull zone (printing "pullzone_id=" and
// its Id, 0 without one), then the storage zone of its StorageZoneId. Should any of that fail, falls
// back to the storage zone list alone (fallback_storage_zone).
// Errors (of the fall-back only): those of bunny_get for "/storagezone"; kStorageZoneListInvalid
// (not an array); kNoStorageZones (empty); those of zone_fields.
[[nodiscard]] base::Result<StorageZone> discover_storage_zone(const base::SecretString& api_key,
                                                              std::string_view site_host);

// Purges the cache of the pull zone that serves the release site: the first serving it with an
// unsigned integer Id. Prints "purged_pullzone={Id}" after the request, whatever its outcome; prints
// nothing when the list is not an array or no pull zone serves the site.
// Errors: those of bunny_get for "/pullzone".
[[nodiscard]] base::Result<void> purge_zvm_info_pullzone(const base::SecretString& api_key,
                                                         std::string_view site_host);

}  // namespace zvm::install::bunny
