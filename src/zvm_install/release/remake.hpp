// remake: rebuilds the installation on this machine from a fresh copy of the two programs. Both
// sources stage zvm-connector-installer and zvm-connector (0755) in a folder of their own under the
// staging root, uninstall the current installation, and run the staged installer's "install".
//
//   remake                          the programs beside the running installer
//   remake from-zvm-info [VERSION]  a release downloaded from the release site over HTTPS, checked
//                                   against its manifest's SHA-256 and unpacked; in a build with a
//                                   release public key, only when the manifest's signature verifies
//                                   and its version is the one asked for (release_version.hpp)
//
// Before the uninstall, the staged installer must run ("help", exit status 0, within
// kStagedHelpTimeLimit): a release built for another processor, a damaged one, or one that hangs
// leaves the installation as it was. Nothing on the machine
// changes before the uninstall except the staging folders, which are kept afterwards (a failed
// staged install can be run again by hand from them).
//
// A download is bounded at every step: the manifest is read into memory up to kMaxManifestBytes,
// the archive is streamed into the staging folder up to kMaxArchiveBytes and hashed as it arrives,
// and it is unpacked only when it holds at most kMaxArchiveEntries entries unpacking to at most
// kMaxUnpackedBytes. A release of today is a few megabytes in a few dozen entries. Each download
// must also finish within the deadline its limit gives at kReleaseSitePace (download.hpp): 30.25 s
// for the manifest, 2078 s for the archive.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "zvm_install/groundwork.hpp"
#include "zvm_install/release/download.hpp"

namespace zvm::install {

inline constexpr std::string_view kCannotLocateInstaller =
    "cannot locate zvm-connector-installer for remake staging";
inline constexpr std::string_view kNoAppInZip = "downloaded zip has no Zorvanmire Connector.app";
inline constexpr std::string_view kPackageMissingPrefix = "downloaded package is missing ";
inline constexpr std::string_view kStagedInstallerMissing = "staged installer is missing";
inline constexpr std::string_view kStagedInstallFailed = "staged install failed";
inline constexpr std::string_view kStagedInstallerDoesNotRunPrefix = "staged installer does not run: ";
// How long the staged installer's "help" may take. It prints a few lines at once; the limit leaves
// room for a first start that the system checks at length (a program downloaded moments ago).
inline constexpr std::chrono::milliseconds kStagedHelpTimeLimit{std::chrono::seconds(30)};
// "help did not finish within {duration_text(limit)}" (download.hpp).
[[nodiscard]] std::string help_timed_out(std::chrono::milliseconds limit);

inline constexpr std::uint64_t kMaxManifestBytes = std::uint64_t{64} << 10;
inline constexpr std::uint64_t kMaxArchiveBytes = std::uint64_t{512} << 20;
inline constexpr std::uint64_t kMaxUnpackedBytes = std::uint64_t{4} << 30;
inline constexpr std::uint64_t kMaxArchiveEntries = 100000;
inline constexpr std::string_view kManifestTooLarge = "release manifest is larger than 64 KiB";
inline constexpr std::string_view kArchiveTooLarge = "downloaded zip is larger than 512 MiB";
inline constexpr std::string_view kArchiveUnpacksTooLarge = "downloaded zip unpacks to more than 4 GiB";
inline constexpr std::string_view kArchiveHasTooManyEntries = "downloaded zip has more than 100000 entries";

// "downloaded zip sha256 mismatch (got {computed}, expected {manifest value as written})", the
// manifest's value through base::single_line (it is the server's text).
[[nodiscard]] std::string sha256_mismatch(std::string_view computed, std::string_view expected);
// "failed to extract {release site host} zip".
[[nodiscard]] std::string failed_to_extract(std::string_view host);

// HOME/Library/Caches/Zorvanmire/remake, created with its missing parents (itself 0700).
// Errors: "HOME is not set"; the operating system's text.
[[nodiscard]] base::Result<std::filesystem::path> remake_staging_root();

// The Contents/MacOS folder of the first entry of `folder`, in the order the file system lists
// them, whose extension is "app" and that holds that folder. Errors: kNoAppInZip; the operating
// system's text when the folder cannot be listed.
[[nodiscard]] base::Result<std::filesystem::path> find_app_macos(const std::filesystem::path& folder);

// Copies the file and sets the copy to 0755. Errors: the operating system's text.
[[nodiscard]] base::Result<void> copy_executable(const std::filesystem::path& source,
                                                 const std::filesystem::path& destination);

// Runs the staged folder's zvm-connector-installer with "help" (working folder the staged folder,
// standard input empty, its output discarded, in a process group of its own), to learn before
// anything is removed whether this machine can run it at all. Once `time_limit` has passed, the
// group is killed. Errors: kStagedInstallerMissing; kStagedInstallerDoesNotRunPrefix + the
// operating system's text when it cannot be started ("Exec format error"), or + "exited with status
// N", "ended by signal N" or help_timed_out(time_limit).
[[nodiscard]] base::Result<void> check_staged_installer_runs(
    const std::filesystem::path& staged, std::chrono::milliseconds time_limit = kStagedHelpTimeLimit);

// Runs the staged folder's zvm-connector-installer with "install" (working folder the staged folder,
// standard input empty, standard output and error this process's, flushed first) and prints
// "remake=done" when it succeeds. Errors: kStagedInstallerMissing; the operating system's text when
// it cannot be started; kStagedInstallFailed.
[[nodiscard]] base::Result<void> run_staged_install(const std::filesystem::path& staged);

// What remake takes from the installer: the uninstall of the current installation, and the
// Connector program to stage when none lies beside the installer (connector_payload_bin).
struct InstallerSteps {
    std::function<base::Result<void>()> uninstall;
    std::function<base::Result<std::filesystem::path>()> connector_payload_bin;
};

// Errors: "HOME is not set"; kCannotLocateInstaller; those of connector_payload_bin; the
// operating system's text; those of check_staged_installer_runs, uninstall and run_staged_install.
[[nodiscard]] base::Result<void> remake_local(const InstallerSteps& installer);

// Errors: not_a_public_key (build_settings.hpp); those of http_get_bytes and http_get_file
// (download.hpp), kManifestTooLarge, kArchiveTooLarge and download_too_slow among them; "release manifest:
// ..." and "release manifest schema is not this installer" (release_site.hpp); when a release public key is
// set, "release manifest signature is not valid" (release_signature.hpp) and the version texts of
// release_version.hpp; "HOME is not set"; sha256_mismatch; the operating system's text;
// failed_to_extract; kArchiveUnpacksTooLarge; kArchiveHasTooManyEntries; kNoAppInZip;
// kPackageMissingPrefix + the program's name; those of check_staged_installer_runs, uninstall and
// run_staged_install.
[[nodiscard]] base::Result<void> remake_from_zvm_info(const std::optional<std::string>& version,
                                                      const InstallerSteps& installer);

}  // namespace zvm::install
