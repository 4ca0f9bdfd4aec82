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
// (130 bytes), which is wiped afterwards. The start is complete when install root/peer-endpoint.json
// exists; the installer looks every kEndpointPollInterval for at most kEndpointWait.
//
// Stopping: SIGTERM to each of the participant's Connectors, then a wait until each has really ended
// (kStopGrace, then SIGKILL and kStopGrace again), so that no stopped Connector still appends to the
// store when its successor opens it; then the endpoint record is deleted. When none is running there
// is nothing to wait for.
#pragma once

#include <chrono>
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

inline constexpr std::string_view kRootOption = "--root";

inline constexpr std::chrono::milliseconds kEndpointPollInterval{5};
inline constexpr std::chrono::milliseconds kEndpointWait{10'000};
inline constexpr std::chrono::milliseconds kStopGrace{2'000};

// The install root as the Connector's command line carries it.
[[nodiscard]] std::string root_display_text(const std::filesystem::path& install_root);

// Whether the install root exists with persist/identity.json as a file and something at
// removal-manifest.json.
[[nodiscard]] bool persist_ready(const std::filesystem::path& install_root);

// Whether the participant's Connector runs and its endpoint record exists.
[[nodiscard]] bool connector_running(const std::filesystem::path& install_root);
// The same, against a snapshot of the running Connectors (running_connectors).
[[nodiscard]] bool connector_running(const std::filesystem::path& install_root,
                                     const os::ProcessSnapshot& connectors);
// A snapshot of the running zvm-connector processes, for a pass over many install roots.
// Errors: those of os::ProcessSnapshot::take.
[[nodiscard]] Result<os::ProcessSnapshot> running_connectors();

// The first existing file of: the running executable's folder/zvm-connector,
// dev_source_dir/target/debug/zvm-connector, dev_source_dir/target/release/zvm-connector.
[[nodiscard]] std::optional<std::filesystem::path> existing_payload();

// existing_payload, or else a build of the Connector from dev_source_dir into
// dev_source_dir/target/release and existing_payload again. Errors: the start error's text;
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

// Succeeds at once when the Connector runs with its endpoint record; otherwise stops what runs,
// starts the Connector, hands over the keys and waits for the endpoint. A Connector that does not
// publish its endpoint is left running. Errors: those of connector_payload_bin; the start error's
// text; kConnectorStdinClosed; the write error's text; kNoPeerEndpoint.
[[nodiscard]] Result<void> start_connector_with_keys(const std::filesystem::path& install_root,
                                                     const Key32& noise_key, const Key32& wrap_key);

// Stops the participant's Connectors and deletes the endpoint record. Never fails; when the process
// table cannot be read, nothing is done.
void stop_install_connector(const std::filesystem::path& install_root);

// Starts the participant's Connector from what is on disk: returns at once when it runs with its
// endpoint record (before any key is unsealed or the store opened), otherwise reads the manifest,
// unseals the wrap key, opens the store and starts the Connector. Errors: those of
// identity_from_install, unseal_for_install, Persist::open and start_connector.
[[nodiscard]] Result<void> start_participant_connector(const std::filesystem::path& install_root);

}  // namespace zvm::install
