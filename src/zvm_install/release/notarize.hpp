// macos-notarize ZIP: submits a release archive to Apple's notary service and waits for its verdict:
//
//   xcrun notarytool submit ZIP --apple-id ID --password PASSWORD --team-id TEAM --wait
//         --output-format json
//
// The tool exits with status 0 once it has submitted and waited, whatever the verdict, so the
// verdict is read from its answer on standard output ({"id":"...","status":"Accepted",
// "message":"..."}, at most 64 KiB kept): only the status "Accepted" of a run that exited with 0 is
// success. That answer is shown on this process's standard output in the tool's own layout (message,
// then id and status), or, when it is not such an answer, every line the tool printed there, each
// made one printable line and the password replaced by "(hidden)". The tool's standard error (its
// progress) is this process's own. The three credentials come from load_secret (credentials.hpp):
// "apple.notarization.apple_id", "apple.notarization.app_specific_password",
// "apple.notarization.team_id", in that order.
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
// kNotarytoolStartFailedPrefix + the operating system's text; kNotarytoolSubmitFailed (a non-zero exit,
// a verdict other than "Accepted", an answer that cannot be read).
[[nodiscard]] base::Result<void> notarize_zip(const std::string& zip);

}  // namespace zvm::install
