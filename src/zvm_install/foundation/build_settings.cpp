/*
 * Looks up each overridable setting when it is asked for: the environment's value if override_of
 * accepts it, otherwise the compiled-in one. Nothing is cached, so a changed variable shows at the
 * next call. The host getters share host_setting, which checks an override's form, and
 * release_public_key decodes its text into 32 bytes. The bundle prefix and source folder are
 * returned with no check of their form.
 */
#include "zvm_install/foundation/build_settings.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "base/hex.hpp"
#include "base/unicode_space.hpp"
#include "base/utf8.hpp"
#include "settings.hpp"

namespace zvm::install::settings {
namespace {

namespace built = ::zvm::settings;

// The variable's trimmed value when it is set, valid UTF-8 and not blank.
std::optional<std::string> override_of(std::string_view variable) {
    const char* value = std::getenv(std::string(variable).c_str());
    if (value == nullptr || !base::is_valid_utf8(value)) return std::nullopt;
    const std::string_view trimmed = base::trim_unicode_space(value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// An override that is not a host is an error, not a reason to fall back on the compiled-in value,
// which is itself returned unchecked.
base::Result<std::string> host_setting(std::string_view variable, std::string_view built_value) {
    std::optional<std::string> value = override_of(variable);
    if (!value) return std::string(built_value);
    if (!is_host_with_optional_port(*value)) return base::fail(not_a_host(variable));
    return std::move(*value);
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_name_character(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
}

bool is_port(std::string_view text) {
    // The digits-only test keeps out the signs and spaces strtol would accept, and five digits
    // cannot overflow a long. "65536" gets past this line and fails the range below; "00080"
    // passes as 80.
    if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), is_digit)) return false;
    const long port = std::strtol(std::string(text).c_str(), nullptr, 10);
    return port >= 1 && port <= 65535;
}

}  // namespace

std::string not_a_host(std::string_view variable) {
    return std::string(variable) + " is not a host with an optional port";
}

bool is_host_with_optional_port(std::string_view text) {
    std::string_view host = text;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        // The shortest address let through has two characters: "[::]" closes at index 3, "[:]" at
        // 2.
        if (close == std::string_view::npos || close < 3) return false;
        const std::string_view address = text.substr(1, close - 1);
        const bool address_ok = std::all_of(address.begin(), address.end(), [](char c) {
            return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
        });
        if (!address_ok) return false;
        const std::string_view rest = text.substr(close + 1);
        if (rest.empty()) return true;
        return rest.front() == ':' && is_port(rest.substr(1));
    }
    // Splits at the first colon, so an IPv6 address without brackets fails: "::1" leaves ":1" as
    // the port. "localhost:" fails on its empty port.
    if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (!is_port(port)) return false;
    }
    return !host.empty() && host.front() != '-' && host.front() != '.' &&
           std::all_of(host.begin(), host.end(), is_name_character);
}

std::string not_a_public_key(std::string_view variable) {
    return std::string(variable) + " is not 64 hex characters";
}

std::string bundle_id_prefix() {
    return override_of(kBundleIdPrefixVariable).value_or(std::string(built::bundle_id_prefix));
}

std::filesystem::path dev_source_dir() {
    return override_of(kDevSourceDirVariable).value_or(std::string(built::dev_source_dir));
}

base::Result<std::string> release_site_host() {
    return host_setting(kReleaseSiteHostVariable, built::release_site_host);
}

base::Result<std::string> bunny_api_host() {
    return host_setting(kBunnyApiHostVariable, built::bunny_api_host);
}

base::Result<std::string> bunny_storage_host() {
    return host_setting(kBunnyStorageHostVariable, built::bunny_storage_host);
}

base::Result<std::optional<std::array<std::uint8_t, 32>>> release_public_key() {
    // An override is never empty, so the text is empty only when no override counts and the
    // compiled-in value is blank.
    const std::string text = override_of(kReleasePublicKeyVariable)
                                 .value_or(std::string(base::trim_unicode_space(built::release_public_key)));
    if (text.empty()) return std::nullopt;
    std::array<std::uint8_t, 32> key{};
    // Must precede the loop, which reads up to text[63] without a bounds check.
    if (text.size() != 2 * key.size()) return base::fail(not_a_public_key(kReleasePublicKeyVariable));
    for (std::size_t i = 0; i < key.size(); ++i) {
        const std::uint8_t high = base::hex_digit_value(text[2 * i]);
        const std::uint8_t low = base::hex_digit_value(text[2 * i + 1]);
        // A value above 15 marks a character that is no hex digit. "a7" gives 10 and 7, joined to
        // 167.
        if (high > 15 || low > 15) return base::fail(not_a_public_key(kReleasePublicKeyVariable));
        key[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return key;
}

std::string_view installer_version() noexcept {
    return built::installer_version;
}

}  // namespace zvm::install::settings
