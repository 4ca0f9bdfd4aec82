// The release web site: where a release lies on it, and the manifest that describes the archive.
//
//   https://<release site host>/
//     index.html  styles.css  privacy.html                          the download page
//     releases/platform/zvm-basic-connector-macos-arm64/            the current release:
//       zvm-basic-connector-macos-arm64.zip                           the archive
//       manifest.json                                                 its ReleaseManifest
//     releases/platform/basic-connector-macos-arm64-<VERSION>/      a named release, alike
//
// manifest.json: {"schema": "zvm.platform.release.v1", "artifact": "<zip file name>",
// "sha256": "<hex digest of the zip>", "version": "<optional, only reported>", "signature":
// "<optional, the maintainer's signature (release_signature.hpp)>"}; other members are tolerated.
// The signature adds nothing to the meaning of the other four: a reader that does not check it
// reads the manifest exactly as one without it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "zvm_install/groundwork.hpp"

namespace zvm::install::release_site {

inline constexpr std::string_view kCurrentReleasePath = "releases/platform/zvm-basic-connector-macos-arm64";
inline constexpr std::string_view kNamedReleasePathPrefix = "releases/platform/basic-connector-macos-arm64-";
inline constexpr std::string_view kArchiveName = "zvm-basic-connector-macos-arm64.zip";
inline constexpr std::string_view kManifestName = "manifest.json";
inline constexpr std::string_view kManifestSchema = "zvm.platform.release.v1";

inline constexpr std::string_view kManifestErrorPrefix = "release manifest: ";
inline constexpr std::string_view kManifestSchemaNotThisInstaller =
    "release manifest schema is not this installer";
// After kManifestErrorPrefix: an artifact that would name a file outside the release folder.
inline constexpr std::string_view kArtifactNotAFileName = "member \"artifact\" is not a file name";

// The release's folder on the site: the current release without a version, else the named one
// with the version exactly as given.
[[nodiscard]] std::string release_path(const std::optional<std::string>& version);

// "https://" followed by the host.
[[nodiscard]] std::string base_url(std::string_view host);

struct ReleaseManifest {
    std::string schema;
    std::string artifact;
    std::string sha256;
    std::optional<std::string> version;
    // The "signature" member when it is text; any other value counts as no signature.
    std::optional<std::string> signature;

    // Errors: kManifestErrorPrefix + the JSON reader's text (not JSON, not an object, a required
    // member missing, a member of the wrong type); kManifestErrorPrefix + kArtifactNotAFileName
    // (empty, ".", "..", or holding "/", "\" or a control character); kManifestSchemaNotThisInstaller
    // (any other schema, letter case included).
    [[nodiscard]] static base::Result<ReleaseManifest> parse(std::string_view json);
};

// The manifest's JSON with the member "signature" set to `signature` (added last, or replaced where
// it stands), every other member kept in its order, written with two-space indentation and a final
// line feed. Errors: kManifestErrorPrefix + the JSON reader's text (not JSON, not an object).
[[nodiscard]] base::Result<std::string> with_signature(std::string_view json, std::string_view signature);

// Whether a computed digest (lower-case hex) equals the manifest's, which is compared after
// trimming white space and ignoring ASCII letter case.
[[nodiscard]] bool digest_matches(std::string_view computed, std::string_view manifest_sha256);

}  // namespace zvm::install::release_site
