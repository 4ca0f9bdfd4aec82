// Which signed release version remake accepts in a build with a release key.
//
// A signature proves that the maintainer made a release, not that it is the one wanted: whoever
// serves the release site can serve any older release that was signed, under any release path. So
// once the signature has verified (and only then is the manifest's "version" trusted), the version
// is held to what was asked for:
//
//   remake from-zvm-info VERSION   the signed version must be VERSION, exactly as typed
//   remake from-zvm-info           the signed version must not be older than this installer's own
//
// Versions compare as dotted decimal numbers ("0.10.0" is newer than "0.9.2"; missing components
// count as 0, so "0.1" equals "0.1.0"). A signed version that is not dotted numbers, or is absent,
// cannot be shown to be as new as this installer and counts as older: naming it installs it.
//
// Both checks come before the archive is requested. The signed version reaches the error texts
// through base::single_line, as it reaches the "manifest_version=" line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "zvm_install/groundwork.hpp"

namespace zvm::install::release_version {

// "release manifest version {signed} is not the requested {requested}".
[[nodiscard]] std::string not_the_requested(std::string_view signed_version, std::string_view requested);
// "release version {signed} is older than this installer ({installer}); name the version to install it".
[[nodiscard]] std::string older_than_installer(std::string_view signed_version, std::string_view installer);

// The components of a dotted decimal version ("1.20.3" -> 1, 20, 3), or none when the text is not
// one (empty, an empty component, anything but digits and dots, a component beyond 64 bits).
[[nodiscard]] std::optional<std::vector<std::uint64_t>> dotted_numbers(std::string_view version);

// Whether `version` is older than `than` (a dotted decimal version): also when `version` is not
// dotted numbers at all.
[[nodiscard]] bool is_older(std::string_view version, std::string_view than);

// Checks a signed manifest's version (none when the manifest has no "version", which signs as "")
// against the VERSION asked for (none: the current release) and this installer's version.
// Errors: not_the_requested; older_than_installer.
[[nodiscard]] base::Result<void> check(const std::optional<std::string>& signed_version,
                                       const std::optional<std::string>& requested,
                                       std::string_view installer_version);

}  // namespace zvm::install::release_version
