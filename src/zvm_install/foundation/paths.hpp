// Where every file of the system lives. Everything is found from HOME:
//
//   HOME/Library/Application Support/Zorvanmire/                product root
//     test/                                                     network folder
//       participant-wrap-keys.v1.json                           sealed wrap-key list
//       participants/<UUIDv7>/                                  one install root per participant
//     foundation-install-info/founder-long-term/                long-term root (kdf.json, persist/)
//     platform/connector/                                       legacy, only ever stopped and removed
//   HOME/Library/LaunchAgents/                                  LaunchAgent property lists
//
// Inside an install root (see the names below): persist/ (identity.json, ltr/current/, lmdb/),
// blobs/ (beside persist/, not inside it), runtime/ (program copies), install-receipt.json,
// removal-manifest.json, features-manifest.json, peer-endpoint.json, blob-landed.txt,
// blob-land-error.txt, connector.log.
//
// Paths are joined component by component, never canonicalised or resolved through links. Nothing
// here writes; the owner of each file creates it. An install root is named by the canonical text of
// a UUIDv7, whose leading bits are its creation time, so byte order of the names is creation order.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "base/home.hpp"
#include "base/result.hpp"
#include "zvm_install/groundwork.hpp"

namespace zvm::install {

inline constexpr std::string_view kNoParticipants = "no participants under test/participants";
inline constexpr std::string_view kBlobPathNotRelative = "blob path must be relative";

// The network name: the network folder's name and part of the vault's keychain account.
inline constexpr std::string_view kNetworkName = "test";

namespace names {
inline constexpr std::string_view kLibrary = "Library";
inline constexpr std::string_view kApplicationSupport = "Application Support";
inline constexpr std::string_view kProductRoot = "Zorvanmire";
inline constexpr std::string_view kLaunchAgents = "LaunchAgents";
inline constexpr std::string_view kParticipants = "participants";
inline constexpr std::string_view kWrapKeys = "participant-wrap-keys.v1.json";
inline constexpr std::string_view kFoundationInstallInfo = "foundation-install-info";
inline constexpr std::string_view kFounderLongTerm = "founder-long-term";
inline constexpr std::string_view kLegacyPlatform = "platform";
inline constexpr std::string_view kLegacyPlatformConnector = "connector";

// Inside an install root.
inline constexpr std::string_view kPersist = "persist";
inline constexpr std::string_view kIdentity = "identity.json";  // in persist/
inline constexpr std::string_view kLtr = "ltr";                 // in persist/
inline constexpr std::string_view kLtrCurrent = "current";      // in persist/ltr/
inline constexpr std::string_view kLmdb = "lmdb";               // in persist/
inline constexpr std::string_view kBlobs = "blobs";
inline constexpr std::string_view kRuntime = "runtime";
inline constexpr std::string_view kConnectorProgram = "zvm-connector";            // in runtime/
inline constexpr std::string_view kInstallerProgram = "zvm-connector-installer";  // in runtime/
inline constexpr std::string_view kInstallReceipt = "install-receipt.json";
inline constexpr std::string_view kRemovalManifest = "removal-manifest.json";
inline constexpr std::string_view kFeaturesManifest = "features-manifest.json";
inline constexpr std::string_view kPeerEndpoint = "peer-endpoint.json";
inline constexpr std::string_view kPeerStaticKey = "peer-static-key.json";
inline constexpr std::string_view kConnectorProgramRecord = "connector-program.json";
inline constexpr std::string_view kBlobLanded = "blob-landed.txt";
inline constexpr std::string_view kBlobLandError = "blob-land-error.txt";
inline constexpr std::string_view kConnectorLog = "connector.log";

// In the long-term root.
inline constexpr std::string_view kKdf = "kdf.json";
}  // namespace names

// HOME/Library/Application Support/Zorvanmire. Errors: kHomeNotSet.
[[nodiscard]] Result<std::filesystem::path> product_root();
// HOME/Library/LaunchAgents. Errors: kHomeNotSet.
[[nodiscard]] Result<std::filesystem::path> launch_agents_dir();
// product root/test. Errors: kHomeNotSet.
[[nodiscard]] Result<std::filesystem::path> network_dir();
// product root/test/participants. Errors: kHomeNotSet.
[[nodiscard]] Result<std::filesystem::path> participants_root();
// product root/test/participant-wrap-keys.v1.json. Errors: kHomeNotSet.
[[nodiscard]] Result<std::filesystem::path> wrap_keys_path();
// product root/foundation-install-info/founder-long-term. Errors: kHomeNotSet.
[[nodiscard]] Result<std::filesystem::path> long_term_root();

// install root/persist.
[[nodiscard]] std::filesystem::path persist_root(const std::filesystem::path& install_root);
// install root/peer-endpoint.json.
[[nodiscard]] std::filesystem::path peer_endpoint_path(const std::filesystem::path& install_root);
// persist root/lmdb, the folder of the store's secret index.
[[nodiscard]] std::filesystem::path lmdb_dir(const std::filesystem::path& persist_root);
// The folder beside the persist root named "blobs" (for an install root's persist folder, the install
// root's blobs folder); persist root/blobs when the persist root has no parent ("/", or empty).
[[nodiscard]] std::filesystem::path blobs_root(const std::filesystem::path& persist_root);
// blobs root/relative. Errors: kBlobPathNotRelative when `relative` is absolute or has a ".."
// component ("." components are allowed).
[[nodiscard]] Result<std::filesystem::path> blob_path(const std::filesystem::path& persist_root,
                                                      const std::filesystem::path& relative);

// Every folder in the participants root (symbolic links followed; any name counts), in ascending
// byte order of the names, which is creation order. A missing participants root (or a file in its
// place) gives an empty list. Errors: kHomeNotSet; the operating system's text when the folder cannot
// be opened or read.
[[nodiscard]] Result<std::vector<std::filesystem::path>> list_participant_roots();
// The first of list_participant_roots. Errors: as list_participant_roots; kNoParticipants.
[[nodiscard]] Result<std::filesystem::path> first_participant_root();

// True when the path's parent is named "participants" and that folder's parent is named "test".
// Nothing else is examined (not the UUID form, not existence, not the product root).
[[nodiscard]] bool is_connector_install_root(const std::filesystem::path& path);

}  // namespace zvm::install
