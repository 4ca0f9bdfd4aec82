// The removal manifest, "removal-manifest.json" in an install root: whose install it is, where it
// lies, which keychain item holds its key and which files belong to it.
//
//   {
//     "schema": "zvm.connector-installer.removal-manifest.v1",
//     "username": "connector",
//     "install_id": "<founder id>",
//     "system_role": "platform",
//     "install_root": "<install root>",
//     "vault_service": "<bundle_id_prefix>.test.connector",
//     "vault_account": "master-secret:test",
//     "items": [ "<path>", ... ]
//   }
//
// "items" is every file below the install root when the manifest is made, the manifest's own path
// and any extra path (the LaunchAgent of the first participant), sorted by byte order without
// duplicates. The manifest is made once the participant's files are in place and again when the
// LaunchAgent is added; files that appear later (the endpoint record, log segments, blobs) are not
// listed. Pretty JSON, two-space indentation, no line feed after the closing brace, default
// permissions. Readers accept "founder_id" in place of "install_id" and ignore other members.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "zvm_install/foundation/identity.hpp"
#include "zvm_install/foundation/role.hpp"
#include "zvm_install/groundwork.hpp"

namespace zvm::install {

inline constexpr std::string_view kRemovalManifestSchema = "zvm.connector-installer.removal-manifest.v1";
inline constexpr std::string_view kManifestOnlyForParticipants =
    "removal manifest is only for a test/participants Connector";
inline constexpr std::string_view kManifestSchemaMismatch = "removal manifest schema is not this installer";
inline constexpr std::string_view kManifestRootMismatch = "removal manifest does not match this install root";
inline constexpr std::string_view kManifestVaultForeign = "removal manifest vault item is not this installer";

struct RemovalManifest {
    std::string schema;
    std::string username;
    std::string install_id;
    SystemRole system_role = SystemRole::platform;
    std::string install_root;
    std::string vault_service;
    std::string vault_account;
    std::vector<std::string> items;
};

namespace manifest {

// install root/removal-manifest.json.
[[nodiscard]] std::filesystem::path path(const std::filesystem::path& install_root);

// Appends the path text of every file below `folder` (folders are descended into, following
// symbolic links) to `files`. A folder that does not exist adds nothing.
// Errors: the operating system's text.
[[nodiscard]] Result<void> collect_files(const std::filesystem::path& folder,
                                         std::vector<std::string>& files);

// The manifest of the install root as it is now. Errors: those of collect_files;
// kManifestOnlyForParticipants when the install root is not under test/participants.
[[nodiscard]] Result<RemovalManifest> create(const std::filesystem::path& install_root,
                                             const InstallIdentity& identity,
                                             std::span<const std::filesystem::path> extra_paths);

// The manifest's bytes. Errors: the JSON writer's text.
[[nodiscard]] Result<std::string> text(const RemovalManifest& manifest);

// Writes the manifest, replacing any earlier one. Errors: the operating system's text.
[[nodiscard]] Result<void> write(const std::filesystem::path& install_root, const RemovalManifest& manifest);

// Reads and validates the install root's manifest. Errors, in this order: the operating system's
// text (missing, unreadable); the JSON reader's text (not JSON, a member missing or of another
// type); "unknown system role ..."; kManifestSchemaMismatch; kManifestRootMismatch ("install_root"
// names another path; repeated separators, "." components and a trailing separator do not
// matter); kManifestVaultForeign (another keychain service, or an account that is not ours).
[[nodiscard]] Result<RemovalManifest> read(const std::filesystem::path& install_root);

// As read, for removing what the manifest records whatever the build settings say now: the keychain
// service may carry another bundle id prefix than this build's, but must still be a label of this
// system's form ("PREFIX.test.connector", PREFIX non-empty, of letters, digits, "-", "_" and ".").
// Errors: as read.
[[nodiscard]] Result<RemovalManifest> read_for_removal(const std::filesystem::path& install_root);

// Whether a keychain service is "PREFIX.test.connector" with PREFIX as read_for_removal accepts it.
[[nodiscard]] bool is_network_service_form(std::string_view service);

}  // namespace manifest
}  // namespace zvm::install
