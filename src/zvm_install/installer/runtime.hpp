// Connector process control: finding the Connector program, starting a Connector on an install
// root with its keys, waiting for it to publish its endpoint, and stopping it.
//
// A participant's Connector is the process whose program is a `zvm-connector` executable and whose
// arguments are exactly "--root" and the install root display text (the install root path as text,
// invalid UTF-8 replaced). Nothing else counts, in particular not the platform service, which runs
// from runtime/zvm-connector-installer and whose command line contains "zvm-connector" too.
//
// Starting: the Connector runs install root/runtime/zvm-connector (or connector_payload_bin) with
// "--root" and the display text, as the leader of a session of its own (so neither the installer's
// exit nor a signal to the installer's terminal group reaches it), standard output and error
// discarded, never waited for. Its two keys go to its standard input as the key hand-over text
// (130 bytes), which is wiped afterwards.
//
// The keys go only to the program the install placed: the program is read once into an image
// (os/program_image.hpp), the image's digest must be the one the participant's program record
// holds, sealed under the wrap key being handed over (program_record.hpp), and the child is started
// from that image, never from the path again. Anything else (a program renamed over the copy, one
// changed in place, a participant without a record) ends the start before any process exists. The start is
// complete when install root/peer-endpoint.json exists; the installer looks every kEndpointPollInterval for
// at most kEndpointWait.
//
// A Connector counts as running when such a process of this user exists, its endpoint record exists
// and its store's lock is held (store_lock.hpp). When the process table cannot be read nothing is
// started: a second Connector on the same store is never the answer to not knowing.
//
// The Connector's standard error goes to a fresh install root/connector.log (connector_log.hpp). A
// Connector that ends before it publishes its endpoint fails the start at once, with the log's last
// line after kNoPeerEndpoint.
//
// The platform service starts only a verified participant: its folder name is the canonical text of
// a UUIDv7, its removal manifest is valid for this folder and names that id, and its store's founder
// id is that id. A copied or planted folder gets no key.
//
// The development fallback (a program under dev_source_dir/target, or a build there) is used only
// while no user but this one and root can change that folder, the folders above it or the program.
//
// Stopping: SIGTERM to each of the participant's Connectors, then a wait until each has really ended
// (kStopGrace, then SIGKILL and kStopGrace again), so that no stopped Connector still appends to the
// store when its successor opens it; then the endpoint record is deleted. When none is running there
// is nothing to wait for.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "os/process_list.hpp"
#include "zvm_install/foundation/identity.hpp"
#include "zvm_install/groundwork.hpp"
#include "zvm_install/persist/persist.hpp"

namespace zvm::install {

inline constexpr std::string_view kNoiseIdentityMissing = "connector noise identity is missing from persist";
inline constexpr std::string_view kConnectorStdinClosed = "connector stdin is closed";
inline constexpr std::string_view kNoPeerEndpoint = "connector did not publish a peer endpoint";
inline constexpr std::string_view kPayloadBuildFailed = "connector payload build failed";
inline constexpr std::string_view kPayloadMissing = "runtime payload zvm-connector is missing";
inline constexpr std::string_view kRemovalManifestMissing = "removal manifest is missing";
inline constexpr std::string_view kProcessTableUnreadablePrefix = "process table cannot be read: ";
inline constexpr std::string_view kFolderNotParticipantId = "participant folder name is not a participant id";
inline constexpr std::string_view kManifestNamesAnother = "removal manifest names another participant";
inline constexpr std::string_view kStoreOfAnother = "store belongs to another participant";
// "development source folder is writable by another user: {entry}"
[[nodiscard]] std::string dev_source_open(const std::filesystem::path& entry);
// "connector did not publish a peer endpoint: {last line of connector.log}"
[[nodiscard]] std::string no_peer_endpoint(std::string_view last_line);

inline constexpr std::string_view kRootOption = "--root";

inline constexpr std::chrono::milliseconds kEndpointPollInterval{5};
inline constexpr std::chrono::milliseconds kEndpointWait{10'000};
inline constexpr std::chrono::milliseconds kStopGrace{2'000};

// The install root as the Connector's command line carries it.
[[nodiscard]] std::string root_display_text(const std::filesystem::path& install_root);

// Whether the install root exists with persist/identity.json as a file and something at
// removal-manifest.json.
[[nodiscard]] bool persist_ready(const std::filesystem::path& install_root);

// Whether the participant's Connector runs: a process of this user, its endpoint record and its
// store's lock. False when the process table cannot be read.
[[nodiscard]] bool connector_running(const std::filesystem::path& install_root);
// The same, against a snapshot of the running Connectors (running_connectors).
[[nodiscard]] bool connector_running(const std::filesystem::path& install_root,
                                     const os::ProcessSnapshot& connectors);
// A snapshot of this user's running zvm-connector processes, for a pass over many install roots.
// Errors: kProcessTableUnreadablePrefix + the reason (those of os::ProcessSnapshot::take).
[[nodiscard]] Result<os::ProcessSnapshot> running_connectors();

// The first existing file of: the running executable's folder/zvm-connector,
// dev_source_dir/target/debug/zvm-connector, dev_source_dir/target/release/zvm-connector; the
// last two only while no other user can change them (see above).
[[nodiscard]] std::optional<std::filesystem::path> existing_payload();

// The running executable's folder/zvm-connector, or else a development program, or else a build of
// the Connector from dev_source_dir into dev_source_dir/target/release. Errors: dev_source_open
// when another user can change the development program, dev_source_dir or a folder above it; the
// operating system's text when they cannot be examined; the start error's text;
// kPayloadBuildFailed; kPayloadMissing.
[[nodiscard]] Result<std::filesystem::path> connector_payload_bin();

// The user name and install id the removal manifest records. Errors: kRemovalManifestMissing when
// nothing is at its path; those of manifest::read.
[[nodiscard]] Result<InstallIdentity> identity_from_install(const std::filesystem::path& install_root);

// Starts the Connector with the store's Noise key and `store_key`, the key the store was opened
// with (the participant's wrap key). Errors: those of read_connector_noise; kNoiseIdentityMissing;
// those of start_connector_with_keys.
[[nodiscard]] Result<void> start_connector(const std::filesystem::path& install_root, const Persist& store,
                                           const Key32& store_key);

// Succeeds at once when the Connector runs (see connector_running); otherwise stops what runs,
// starts the Connector, hands over the keys and waits for the endpoint. A Connector that does not
// publish its endpoint in time is left running. Errors: those of running_connectors (nothing is
// started); those of connector_payload_bin, os::ProgramImage::load and program_record::check
// (kProgramRecordMissing, kProgramNotPlaced: nothing is started); those of replace_connector_log;
// the start error's text;
// kConnectorStdinClosed; the write error's text; kNoPeerEndpoint after kEndpointWait;
// no_peer_endpoint(last line) as soon as the Connector has ended without an endpoint (kNoPeerEndpoint
// when its log is empty).
[[nodiscard]] Result<void> start_connector_with_keys(const std::filesystem::path& install_root,
                                                     const Key32& noise_key, const Key32& wrap_key);

// Stops the participant's Connectors and deletes the endpoint record. Never fails; when the process
// table cannot be read, nothing is done.
void stop_install_connector(const std::filesystem::path& install_root);

// The identity of a participant folder that may be started: kFolderNotParticipantId unless its
// name is the canonical text of a UUIDv7; those of identity_from_install; kManifestNamesAnother
// unless the manifest's install id is the folder's name.
[[nodiscard]] Result<InstallIdentity> verified_identity(const std::filesystem::path& install_root);

// Why starting a participant failed, and whom it concerns.
struct ParticipantStartError {
    enum class Scope {
        foreign,      // the folder is not a participant that may be started (verification failed)
        participant,  // this participant only
        everyone,     // every participant alike (the vault cannot be read)
    };
    Scope scope;
    std::string text;
};

// Starts a verified participant's Connector from what is on disk: verified_identity, then returns at
// once when it runs (before any key is unsealed or the store opened); otherwise unseals the wrap
// key, opens the store, checks that its founder id is the folder's name (kStoreOfAnother) and starts
// the Connector. Errors (scope: text): foreign: those of verified_identity, kStoreOfAnother;
// everyone: those of unseal_for_install when the vault itself cannot be loaded; participant: the
// others of unseal_for_install, those of Persist::open and start_connector.
[[nodiscard]] std::expected<void, ParticipantStartError> start_verified_participant(
    const std::filesystem::path& install_root);

// verified_identity, its error as a foreign one.
[[nodiscard]] std::expected<void, ParticipantStartError> verify_participant(
    const std::filesystem::path& install_root);

// start_verified_participant with the error's text only.
[[nodiscard]] Result<void> start_participant_connector(const std::filesystem::path& install_root);

}  // namespace zvm::install
