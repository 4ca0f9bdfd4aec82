// The build settings as the programs see them at run time: each one compiled-in value (settings.hpp,
// from the CMake cache variable of the same name) can be overridden by the environment variable of
// the same name, so a test, a maintainer or a staging site can point the tools elsewhere without a
// rebuild. This is the one place that reads them.
//
//   ZVM_BUNDLE_ID_PREFIX     reverse-DNS prefix of the LaunchAgent label and keychain service names
//   ZVM_DEV_SOURCE_DIR       the source tree: development fallback for the Connector, publishing
//   ZVM_RELEASE_SITE_HOST    host of the release web site
//   ZVM_BUNNY_API_HOST       host of the Bunny HTTP API
//   ZVM_BUNNY_STORAGE_HOST   host of the Bunny storage upload endpoint
//   ZVM_RELEASE_PUBLIC_KEY   Ed25519 public key (64 hex digits, either case) that remake from-zvm-info
//                            checks the release manifest's signature with; empty: no check
//
// A variable counts when it is set, valid UTF-8 and not blank; its value is trimmed of white space.
// A host may carry a port ("localhost:8443"), and must be a host: letters, digits, "-" and "." (or
// an IPv6 address in brackets), then optionally ":" and a port, since it is put into URLs as it is.
// A blank override leaves the compiled-in value in force: the environment can replace the release
// public key but cannot switch its check off.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "zvm_install/groundwork.hpp"

namespace zvm::install::settings {

inline constexpr std::string_view kBundleIdPrefixVariable = "ZVM_BUNDLE_ID_PREFIX";
inline constexpr std::string_view kDevSourceDirVariable = "ZVM_DEV_SOURCE_DIR";
inline constexpr std::string_view kReleaseSiteHostVariable = "ZVM_RELEASE_SITE_HOST";
inline constexpr std::string_view kBunnyApiHostVariable = "ZVM_BUNNY_API_HOST";
inline constexpr std::string_view kBunnyStorageHostVariable = "ZVM_BUNNY_STORAGE_HOST";
inline constexpr std::string_view kReleasePublicKeyVariable = "ZVM_RELEASE_PUBLIC_KEY";

// "NAME is not a host with an optional port", for a host variable whose value is not one.
[[nodiscard]] std::string not_a_host(std::string_view variable);

// "NAME is not 64 hex characters", for a key setting whose value is not one.
[[nodiscard]] std::string not_a_public_key(std::string_view variable);

[[nodiscard]] std::string bundle_id_prefix();
[[nodiscard]] std::filesystem::path dev_source_dir();
// Errors: not_a_host(variable) for an override that is not a host with an optional port.
[[nodiscard]] base::Result<std::string> release_site_host();
[[nodiscard]] base::Result<std::string> bunny_api_host();
[[nodiscard]] base::Result<std::string> bunny_storage_host();
// The release public key, or none when the setting is empty.
// Errors: not_a_public_key(kReleasePublicKeyVariable) when it is not 64 hex digits.
[[nodiscard]] base::Result<std::optional<std::array<std::uint8_t, 32>>> release_public_key();

// The version of this build (the project's), which no variable overrides.
[[nodiscard]] std::string_view installer_version() noexcept;

// Whether `text` is a host name or bracketed IPv6 address, optionally followed by ":" and a port of
// 1 to 65535.
[[nodiscard]] bool is_host_with_optional_port(std::string_view text);

}  // namespace zvm::install::settings
