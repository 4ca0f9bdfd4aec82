// zvm-info-publish: uploads the staged release and the release site's pages to the Bunny storage
// zone behind the release site, purges the site's pull zone cache and prints the download address.
//
// Inputs, under the source tree (setting dev_source_dir), uploaded in this order:
//
//   packaging/zvm-info/index.html                       required   index.html
//   packaging/zvm-info/styles.css                       optional   styles.css
//   packaging/zvm-info/privacy.html                     optional   privacy.html
//   dist/platform/zvm-basic-connector-macos-arm64/
//     zvm-basic-connector-macos-arm64.zip               required
//     releases/platform/zvm-basic-connector-macos-arm64/...zip manifest.json optional
//     releases/platform/zvm-basic-connector-macos-arm64/manifest.json
//
// Credentials: the API key from BUNNY_API_KEY, else the long-term store's "bunny.api_key"; the
// storage zone from BUNNY_STORAGE_ZONE and BUNNY_STORAGE_PASSWORD (with BUNNY_STORAGE_REGION) when
// both are there, else discovered through the API. Earlier uploads stay when a later step fails.
#pragma once

#include <string_view>

#include "base/result.hpp"
#include "zvm_install/groundwork.hpp"

namespace zvm::install {

inline constexpr std::string_view kIndexHtmlMissing = "packaging/zvm-info/index.html is missing";

// "missing staged zip at {path}; run packaging/macos/build-platform-zip.sh".
[[nodiscard]] std::string missing_staged_zip(std::string_view path);

// Errors: missing_staged_zip, kIndexHtmlMissing; those of load_secret for "bunny.api_key" and of
// the storage zone discovery (bunny.hpp); the operating system's text for a file that cannot be
// read; the upload's and the purge's errors.
[[nodiscard]] base::Result<void> publish();

}  // namespace zvm::install
