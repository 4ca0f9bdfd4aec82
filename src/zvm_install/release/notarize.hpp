// macos-notarize ZIP: submits a release archive to Apple's notary service and waits for its verdict:
//
//   xcrun notarytool submit ZIP --apple-id ID --password PASSWORD --team-id TEAM --wait
//
// with the tool's own output on this process's standard output and error. The three credentials
// come from load_secret (credentials.hpp): "apple.notarization.apple_id",
// "apple.notarization.app_specific_password", "apple.notarization.team_id", in that order.
//
// The app-specific password is an argument of that command line, because notarytool takes it
// there: while the tool runs, anyone on the machine who may list its processes can read it. Our
// copies are wiped when the tool has ended.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "zvm_install/groundwork.hpp"

namespace zvm::install {

inline constexpr std::string_view kNotarizeZipMissingPrefix = "notarize zip is missing: ";
inline constexpr std::string_view kNotarytoolStartFailedPrefix = "notarytool failed to start: ";
inline constexpr std::string_view kNotarytoolSubmitFailed = "notarytool submit failed";

// Errors: kNotarizeZipMissingPrefix + the path as given (not a file); those of load_secret;
// kNotarytoolStartFailedPrefix + the operating system's text; kNotarytoolSubmitFailed.
[[nodiscard]] base::Result<void> notarize_zip(const std::string& zip);

}  // namespace zvm::install
