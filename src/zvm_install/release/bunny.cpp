/*
 * Finds the storage zone behind the release site through Bunny's HTTP API, uploads files to a
 * storage zone and purges the site's pull zone cache. Discovery goes from the site host to a pull
 * zone, then by StorageZoneId to a storage zone, and falls back to a choice by name when that path
 * fails. storage_base builds the prefix that put extends with a remote path. API calls carry the
 * account key and uploads the zone's password, both in the AccessKey header. Parsed API replies
 * stay in a WipedJson, so pointers into one are good only while it lives.
 */
#include "zvm_install/release/bunny.hpp"

#include "base/unicode_space.hpp"
#include "os/http.hpp"
#include "zvm_install/foundation/build_settings.hpp"
#include "zvm_install/installer/status.hpp"

namespace zvm::install::bunny {
namespace {

namespace http = os::http;

// Changes A to Z only, whatever the locale; other bytes, UTF-8 sequences included, stay as they
// are.
std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    // The length test must come first: with a longer suffix the unsigned subtraction would wrap
    // and substr would throw.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// A host with its port, if it carries one, taken off. The site host setting may carry one (tests and
// staging sites), and so may a pull zone's host name: a port does not tell hosts apart here.
std::string_view without_port(std::string_view host) {
    // A bracketed IPv6 address has colons of its own, so the cut is made after ']': "[::1]:8443"
    // gives "[::1]". Without a closing bracket the text is returned whole.
    if (!host.empty() && host.front() == '[') {
        const std::size_t close = host.find(']');
        return close == std::string_view::npos ? host : host.substr(0, close + 1);
    }
    return host.substr(0, host.find(':'));
}

// Works through mutable references so that the stored text itself is overwritten, not a copy.
// Arrays and objects are walked recursively; iterating an object yields its values, so member
// names are not touched.
void wipe_strings(Json& value) {
    if (value.is_string()) {
        std::string& text = value.get_ref<std::string&>();
        wipe(text.data(), text.size());
    } else if (value.is_structured()) {
        for (Json& element : value) wipe_strings(element);
    }
}

http::Header header(std::string_view name, std::string_view value) {
    return http::Header{std::string(name), SecretString(value)};
}

http::Header secret_header(std::string_view name, const SecretString& value) {
    return http::Header{std::string(name), SecretString(value.expose())};
}

std::vector<http::Header> api_headers(const SecretString& api_key) {
    std::vector<http::Header> headers;
    headers.push_back(secret_header("AccessKey", api_key));
    headers.push_back(header("Accept", "application/json"));
    return headers;
}

// Nothing is put between host and path, so the path must bring its own leading slash.
Result<std::string> api_url(std::string_view path) {
    return "https://" + TRY(settings::bunny_api_host()) + std::string(path);
}

// The storage zone the release site's pull zone stores into; any failure means "fall back".
Result<StorageZone> storage_zone_of_site_pull_zone(const SecretString& api_key, std::string_view site_host) {
    const WipedJson pull_zones = TRY(bunny_get(api_key, kPullZonesPath));
    if (!pull_zones.get().is_array()) return fail("pull zone list is not an array");
    const Json* pull_zone = find_site_pull_zone(pull_zones.get(), site_host);
    if (pull_zone == nullptr) return fail("no pull zone serves the release site");
    // The 0 for a missing Id appears only in the status output; the search goes on by
    // StorageZoneId.
    print_status("pullzone_id", std::to_string(unsigned_member(*pull_zone, "Id").value_or(0)));

    const std::optional<std::uint64_t> storage_zone_id = unsigned_member(*pull_zone, "StorageZoneId");
    if (!storage_zone_id) return fail("pull zone has no StorageZoneId");
    const WipedJson storage_zones = TRY(bunny_get(api_key, kStorageZonesPath));
    if (!storage_zones.get().is_array()) return fail("storage zone list is not an array");
    for (const Json& zone : storage_zones.get()) {
        // storage_zone_id holds a value here, so a zone without a usable Id compares unequal and
        // is passed over.
        if (unsigned_member(zone, "Id") == storage_zone_id) return zone_fields(zone);
    }
    return fail("no storage zone has the pull zone's StorageZoneId");
}

}  // namespace

WipedJson::~WipedJson() {
    wipe_strings(value_);
}

// Any JSON type can come back, so callers test for an array before they iterate.
Result<WipedJson> bunny_get(const SecretString& api_key, std::string_view path) {
    http::Request request;
    request.url = TRY(api_url(path));
    request.headers = api_headers(api_key);
    auto response = http::send(request);
    if (!response) return fail("Bunny API " + std::string(path) + " failed: " + response.error());
    auto value = parse_json(response->body.expose_text());
    if (!value) return fail("Bunny API " + std::string(path) + " JSON failed: " + value.error());
    return WipedJson(std::move(*value));
}

// The body is a view, so the caller's bytes must stay valid until this returns.
Result<void> put(std::string_view storage_base, const SecretString& password, std::string_view remote_path,
                 std::span<const std::uint8_t> body, std::string_view content_type) {
    // The join below adds one slash, so leading ones are dropped: "//a/b.txt" becomes "a/b.txt".
    // Messages keep the path as given.
    std::string_view relative = remote_path;
    while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);

    http::Request request;
    request.method = http::Method::put;
    request.url = std::string(storage_base) + "/" + std::string(relative);
    request.headers.push_back(secret_header("AccessKey", password));
    request.headers.push_back(header("Content-Type", content_type));
    request.body = body;
    const auto response = http::send(request);
    if (!response) return fail("upload failed " + std::string(remote_path) + ": " + response.error());
    // A response with an error status still counts as a successful send, so the status needs its
    // own test: 201 passes, 301 and 404 fail.
    if (response->status < 200 || response->status > 299)
        return fail("upload failed " + std::string(remote_path) + ": HTTP " +
                    std::to_string(response->status));
    print_status("uploaded", std::string(remote_path) + " bytes=" + std::to_string(body.size()));
    return {};
}

// Name and password are required and must be strings; the region is optional and stays at its
// default when absent or of another type.
Result<StorageZone> zone_fields(const Json& storage_zone) {
    const auto member = [&](std::string_view name) -> const Json* {
        if (!storage_zone.is_object()) return nullptr;
        const auto found = storage_zone.find(name);
        return found == storage_zone.end() || !found->is_string() ? nullptr : &*found;
    };
    const Json* name = member("Name");
    if (name == nullptr) return fail(std::string(kStorageZoneNameMissing));
    const Json* password = member("Password");
    if (password == nullptr) return fail(std::string(kStorageZonePasswordMissing));
    StorageZone zone;
    zone.name = name->get_ref<const std::string&>();
    zone.password = SecretString(password->get_ref<const std::string&>());
    // storage_base compares the region with "de" exactly, so " DE " has to become "de" first.
    if (const Json* region = member("Region"))
        zone.region = ascii_lower(trim_unicode_space(region->get_ref<const std::string&>()));
    return zone;
}

// Region "de" or none uses the plain storage host, while "ny" puts "ny." in front of it. The
// result has no trailing slash, as put adds one.
std::string storage_base(std::string_view storage_host, std::string_view region, std::string_view zone_name) {
    std::string base = "https://";
    if (!region.empty() && region != "de") base.append(region).push_back('.');
    base.append(storage_host).push_back('/');
    base.append(zone_name);
    return base;
}

bool serves_host(const Json& pull_zone, std::string_view site_host) {
    if (!pull_zone.is_object()) return false;
    const auto hostnames = pull_zone.find("Hostnames");
    if (hostnames == pull_zone.end() || !hostnames->is_array()) return false;
    const std::string site = ascii_lower(without_port(site_host));
    for (const Json& hostname : *hostnames) {
        if (!hostname.is_object()) continue;
        const auto value = hostname.find("Value");
        if (value == hostname.end() || !value->is_string()) continue;
        const std::string host = ascii_lower(without_port(value->get_ref<const std::string&>()));
        // The dot keeps the match on a label boundary: for site "a.info", "cdn.a.info" matches and
        // "cdna.info" does not.
        if (host == site || ends_with(host, "." + site)) return true;
    }
    return false;
}

// Returns a pointer into pull_zones, or null when neither pass finds a zone.
const Json* find_site_pull_zone(const Json& pull_zones, std::string_view site_host) {
    if (!pull_zones.is_array()) return nullptr;
    for (const Json& zone : pull_zones) {
        if (serves_host(zone, site_host)) return &zone;
    }
    // Names get a pass of their own, so a zone serving the host wins even over a name match listed
    // before it.
    for (const Json& zone : pull_zones) {
        if (!zone.is_object()) continue;
        const auto name = zone.find("Name");
        if (name == zone.end() || !name->is_string()) continue;
        const std::string lower = ascii_lower(name->get_ref<const std::string&>());
        if (lower == "zvm-info" || lower == "zvminfo") return &zone;
    }
    return nullptr;
}

// The list must be a non-empty array, because front() on an empty one is undefined;
// discover_storage_zone checks this first. The first name containing either word wins, else the
// first zone, and the reference points into the argument.
const Json& fallback_storage_zone(const Json& storage_zones) {
    for (const Json& zone : storage_zones) {
        if (!zone.is_object()) continue;
        const auto name = zone.find("Name");
        if (name == zone.end() || !name->is_string()) continue;
        const std::string lower = ascii_lower(name->get_ref<const std::string&>());
        if (lower.find("zvm") != std::string::npos || lower.find("info") != std::string::npos) return zone;
    }
    return storage_zones.front();
}

// Negative numbers, fractions and digits in a string all give nothing, since the parser marks only
// non-negative integers as unsigned.
std::optional<std::uint64_t> unsigned_member(const Json& object, std::string_view name) {
    if (!object.is_object()) return std::nullopt;
    const auto found = object.find(name);
    if (found == object.end() || !found->is_number_unsigned()) return std::nullopt;
    return found->get<std::uint64_t>();
}

Result<StorageZone> discover_storage_zone(const SecretString& api_key, std::string_view site_host) {
    // The error is dropped here, so even a matched zone lacking a password leads to the fallback.
    if (auto zone = storage_zone_of_site_pull_zone(api_key, site_host)) return zone;

    const WipedJson storage_zones = TRY(bunny_get(api_key, kStorageZonesPath));
    if (!storage_zones.get().is_array()) return fail(std::string(kStorageZoneListInvalid));
    if (storage_zones.get().empty()) return fail(std::string(kNoStorageZones));
    return zone_fields(fallback_storage_zone(storage_zones.get()));
}

// Fails only when the pull zone list cannot be fetched or parsed; a reply that is no array, or no
// matching zone, counts as success. Unlike find_site_pull_zone it never matches by zone name, and
// it stops after the first serving zone that has an Id.
Result<void> purge_zvm_info_pullzone(const SecretString& api_key, std::string_view site_host) {
    const WipedJson pull_zones = TRY(bunny_get(api_key, kPullZonesPath));
    if (!pull_zones.get().is_array()) return {};
    for (const Json& zone : pull_zones.get()) {
        if (!serves_host(zone, site_host)) continue;
        const std::optional<std::uint64_t> id = unsigned_member(zone, "Id");
        if (!id) continue;
        http::Request request;
        request.method = http::Method::post;
        const auto url = api_url("/pullzone/" + std::to_string(*id) + "/purgeCache");
        if (url) {
            request.url = *url;
            request.headers = api_headers(api_key);
            (void)http::send(request);  // the purge's outcome is not examined
        }
        print_status("purged_pullzone", std::to_string(*id));
        return {};
    }
    return {};
}

}  // namespace zvm::install::bunny
