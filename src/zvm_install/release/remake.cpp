/*
 * Reinstalls the program from a staged copy, taken either from the files beside the running
 * installer or from a release downloaded from the site. Both ways end in the same steps: the
 * staged installer is tried with "help", the present installation is removed, and the staged
 * installer is run with "install". That order keeps the present installation until the staged copy
 * has shown that it starts. Each run works in a fresh folder of its own under one staging root,
 * and the first step that fails ends the run with its error.
 */
#include "zvm_install/release/remake.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "base/fileio.hpp"
#include "base/fresh_directory.hpp"
#include "base/home.hpp"
#include "base/single_line.hpp"
#include "base/temporary_file.hpp"
#include "os/archive.hpp"
#include "os/executable_path.hpp"
#include "os/process.hpp"
#include "zvm_install/foundation/build_settings.hpp"
#include "zvm_install/foundation/paths.hpp"
#include "zvm_install/installer/status.hpp"
#include "zvm_install/release/release_signature.hpp"
#include "zvm_install/release/release_site.hpp"
#include "zvm_install/release/release_version.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInstaller = names::kInstallerProgram;
constexpr std::string_view kConnector = names::kConnectorProgram;
constexpr mode_t kExecutableMode = 0755;

// A staged folder made new by this call in the staging root: `stem`, a dot and 16 random hex digits
// (a name nobody can predict, so nothing can have been planted in it), owner-only, held open.
Result<FreshDirectory> create_staged_folder(const fs::path& staging_root, std::string_view stem) {
    return create_fresh_directory(staging_root, stem);
}

// A folder made new inside a staged folder; its path.
Result<fs::path> create_inner_folder(const FreshDirectory& staged, std::string_view name) {
    // The folder is made relative to the held descriptor, so it lands in the folder this run
    // created even if the path was renamed meanwhile. The copy supplies the terminating zero that
    // a string_view need not have.
    const std::string entry(name);
    (void)TRY(create_directory_at(staged.fd.get(), entry.c_str(), kPrivateDirMode));
    return staged.path / entry;
}

std::string process_id() {
    return std::to_string(::getpid());
}

// The installer to stage: the one beside the running executable, else the running executable.
Result<fs::path> installer_to_stage() {
    const std::optional<fs::path> running = os::running_executable_path();
    if (running) {
        // The running program may be another one from the same folder, so the installer is looked
        // up by name first. When the installer itself runs under that name, both paths are the
        // same.
        const fs::path beside = running->parent_path() / kInstaller;
        if (is_regular_file_at(beside)) return beside;
        if (is_regular_file_at(*running)) return *running;
    }
    return fail(std::string(kCannotLocateInstaller));
}

}  // namespace

// The expected value is the manifest's text and goes through single_line before it can reach a
// terminal; the computed one is made on this side.
std::string sha256_mismatch(std::string_view computed, std::string_view expected) {
    return "downloaded zip sha256 mismatch (got " + std::string(computed) + ", expected " +
           single_line(expected) + ")";
}

std::string failed_to_extract(std::string_view host) {
    return "failed to extract " + std::string(host) + " zip";
}

Result<fs::path> remake_staging_root() {
    const fs::path root = TRY(home_dir()) / "Library" / "Caches" / "Zorvanmire" / "remake";
    TRY(create_private_dirs(root));
    return root;
}

Result<fs::path> find_app_macos(const fs::path& folder) {
    // The first matching entry in list_directory's order wins; an .app without Contents/MacOS is
    // passed over.
    for (const std::string& name : TRY(list_directory(folder))) {
        const fs::path entry = folder / name;
        if (entry.extension() != ".app") continue;
        std::error_code error;
        const fs::path macos = entry / "Contents" / "MacOS";
        // With an error_code an entry that cannot be examined counts as no directory, where the
        // other overload would throw.
        if (fs::is_directory(macos, error)) return macos;
    }
    return fail(std::string(kNoAppInZip));
}

Result<void> copy_executable(const fs::path& source, const fs::path& destination) {
    // The mode is given explicitly, so a copy can be executed even when an unpacked source file
    // lacks the execute bits.
    return copy_file_atomic(source, destination, kExecutableMode);
}

std::string help_timed_out(std::chrono::milliseconds limit) {
    return "help did not finish within " + duration_text(limit);
}

Result<void> check_staged_installer_runs(const fs::path& staged, std::chrono::milliseconds time_limit) {
    const fs::path installer = staged / kInstaller;
    if (!is_regular_file_at(installer)) return fail(std::string(kStagedInstallerMissing));
    os::Command command;
    command.program = installer.string();
    command.arguments = {"help"};
    command.working_directory = staged;
    // Only the way the process ends counts in this trial, so its help text is dropped.
    command.standard_output = os::Output::discard;
    command.standard_error = os::Output::discard;
    command.time_limit = time_limit;
    const auto completion = os::run(command);
    const std::string prefix(kStagedInstallerDoesNotRunPrefix);
    if (!completion) return fail(prefix + completion.error().text());
    // The time-out is asked about before the signal, since a process stopped for running too long
    // can also report one; the exit code comes last because it means something only for a process
    // that ended by itself.
    if (completion->timed_out) return fail(prefix + help_timed_out(time_limit));
    if (completion->signal != 0)
        return fail(prefix + "ended by signal " + std::to_string(completion->signal));
    if (completion->exit_code != 0)
        return fail(prefix + "exited with status " + std::to_string(completion->exit_code));
    return {};
}

Result<void> run_staged_install(const fs::path& staged) {
    const fs::path installer = staged / kInstaller;
    if (!is_regular_file_at(installer)) return fail(std::string(kStagedInstallerMissing));
    os::Command command;
    command.program = installer.string();
    command.arguments = {"install"};
    command.working_directory = staged;
    // The install's own messages reach the user directly, which is why the failure text below
    // needs no detail.
    command.standard_output = os::Output::inherit;
    command.standard_error = os::Output::inherit;
    const auto completion = os::run(command);
    if (!completion) return fail(completion.error().text());
    if (!completion->succeeded()) return fail(std::string(kStagedInstallFailed));
    print_status("remake", "done");
    return {};
}

Result<void> remake_local(const InstallerSteps& installer) {
    const fs::path staging_root = TRY(remake_staging_root());
    const FreshDirectory staged_folder = TRY(create_staged_folder(staging_root, "local-" + process_id()));
    // This is a reference into staged_folder, so that object has to live until the function ends.
    const fs::path& staged = staged_folder.path;
    const fs::path installer_program = TRY(installer_to_stage());
    fs::path connector = installer_program.parent_path() / kConnector;
    // The payload lookup runs only when no connector lies beside the chosen installer, and its
    // error ends the remake before anything is copied.
    if (!is_regular_file_at(connector)) connector = TRY(installer.connector_payload_bin());

    // Both programs are copied before the uninstall, so the install that follows does not depend
    // on files the uninstall may remove.
    TRY(copy_executable(installer_program, staged / kInstaller));
    TRY(copy_executable(connector, staged / kConnector));
    print_status("remake", "local");
    print_status("staging", staged.string());

    TRY(check_staged_installer_runs(staged));
    TRY(installer.uninstall());
    return run_staged_install(staged);
}

Result<void> remake_from_zvm_info(const std::optional<std::string>& version,
                                  const InstallerSteps& installer) {
    const std::string host = TRY(settings::release_site_host());
    // A key setting that is in error ends the run before any download. An absent key is no error:
    // it skips the signature and version checks below, and the digest check still applies.
    const auto public_key = TRY(settings::release_public_key());
    const std::string release_path = release_site::release_path(version);
    const std::string release_url = release_site::base_url(host) + "/" + release_path + "/";

    // The manifest is held in memory under a size limit, while the far larger limit of an archive
    // calls for a file.
    const SecretBytes manifest_bytes = TRY(http_get_bytes(
        release_url + std::string(release_site::kManifestName), kMaxManifestBytes, kManifestTooLarge));
    // From here on artifact is a plain file name, which both the staging path and the download
    // address below rely on.
    const auto manifest = TRY(release_site::ReleaseManifest::parse(manifest_bytes.expose_text()));
    // A build with a release key runs only what its maintainer signed, and only the version asked
    // for: the checks come before anything else is downloaded or changed, and the signature covers
    // the digest the download is held to and the version checked here.
    if (public_key) {
        TRY(release_signature::check_manifest(manifest, *public_key));
        TRY(release_version::check(manifest.version, version, settings::installer_version()));
    }
    // The version is the server's text: it reaches the terminal escaped.
    if (manifest.version) print_status("manifest_version", single_line(*manifest.version));

    // The archive streams into its staging folder as it arrives, so the folder comes first.
    std::string folder_name = "zvm-info-" + release_path;
    // release_path holds slashes, but the result must be a single folder name. Version 0.2.0 gives
    // zvm-info-releases-platform-basic-connector-macos-arm64-0.2.0, to which the process id is
    // added.
    std::replace(folder_name.begin(), folder_name.end(), '/', '-');
    folder_name += "-" + process_id();
    const fs::path staging_root = TRY(remake_staging_root());
    const FreshDirectory staged_folder = TRY(create_staged_folder(staging_root, folder_name));
    const fs::path& staged = staged_folder.path;
    const fs::path archive_path = staged / manifest.artifact;

    const std::string download_url = release_url + manifest.artifact;
    print_status("download", download_url);
    // The digest comes back from the download itself, and nothing opens the archive until it has
    // matched.
    const std::string digest =
        TRY(http_get_file(download_url, archive_path, kMaxArchiveBytes, kArchiveTooLarge));
    if (!release_site::digest_matches(digest, manifest.sha256)) {
        (void)::unlink(archive_path.c_str());  // nothing unpacks an archive that is not the release
        return fail(sha256_mismatch(digest, manifest.sha256));
    }
    print_status("sha256", digest);

    // Unpacking into a folder of its own keeps the archive file apart, so find_app_macos lists
    // only what came out of the zip.
    const fs::path extract = TRY(create_inner_folder(staged_folder, "extract"));
    // The limit on the download does not bound what a small zip can expand to, so the unpacked
    // size and the number of entries have limits of their own.
    const auto extraction = os::extract_zip(archive_path, extract, {kMaxUnpackedBytes, kMaxArchiveEntries});
    // An error of the call itself is passed on unchanged; the statuses below are outcomes of an
    // extraction and get texts of their own.
    if (!extraction) return fail(extraction.error());
    switch (extraction->status) {
        case os::Extraction::extracted:
            break;
        case os::Extraction::failed:
            return fail(failed_to_extract(host));
        case os::Extraction::too_large:
            return fail(std::string(kArchiveUnpacksTooLarge));
        case os::Extraction::too_many_entries:
            return fail(std::string(kArchiveHasTooManyEntries));
    }

    const fs::path macos = TRY(find_app_macos(extract));
    // Both programs are looked for before the payload folder is made, and the error names the
    // first one missing, the installer before the connector.
    for (std::string_view program : {kInstaller, kConnector}) {
        if (!is_regular_file_at(macos / program))
            return fail(std::string(kPackageMissingPrefix) + std::string(program));
    }
    // The payload holds just the two programs, so the trial run and the install work in a folder
    // without the rest of the package.
    const fs::path payload = TRY(create_inner_folder(staged_folder, "payload"));
    TRY(copy_executable(macos / kInstaller, payload / kInstaller));
    TRY(copy_executable(macos / kConnector, payload / kConnector));
    print_status("remake", "from-zvm-info");
    print_status("release", release_path);
    print_status("staging", payload.string());

    TRY(check_staged_installer_runs(payload));
    // This is the first step that touches the present installation; a bad digest, an incomplete
    // package or an installer that does not start has ended the run before it.
    TRY(installer.uninstall());
    return run_staged_install(payload);
}

}  // namespace zvm::install
