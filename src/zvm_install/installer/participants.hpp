// Creating participants: `install` makes the device's first participant, `add_participants` any
// number of further ones.
//
// One participant is a complete install root, built in this order: identity (user name
// "connector", a new UUIDv7 founder id naming the root), folders (the root 0700), wrap key sealed
// in the vault, store, LMDB index (must be empty: first rollback point), Noise key, the one secret
// check (second rollback point), program copies and receipt, removal manifest, empty features
// manifest, the running Connector and, for the first participant, the LaunchAgent. Then its block
// of status lines is printed. The programs to copy are found before anything is made; once the
// install root exists, any failure undoes the participant (the platform service of a first
// participant, its Connector, its folder, its wrap key), so that the same command can run again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "zvm_install/foundation/identity.hpp"
#include "zvm_install/groundwork.hpp"
#include "zvm_install/installer/receipt.hpp"
#include "zvm_install/persist/persist.hpp"

namespace zvm::install {

inline constexpr std::string_view kParticipantUsername = "connector";
inline constexpr std::string_view kCountAtLeastOne = "add-participants count must be at least 1";
inline constexpr std::string_view kNoFirstParticipant =
    "no first participant yet; run install before add-participants";
inline constexpr std::string_view kFirstHasNoInstaller = "first participant has no installer under runtime/";
inline constexpr std::string_view kPersistNotClean = "connector persist must start clean";
inline constexpr std::string_view kNoiseNotSoleSecret =
    "connector noise must be the sole first persist secret";
inline constexpr std::string_view kInstallerPayloadMissing =
    "connector installer payload is missing (need zvm-connector-installer beside the app or under the first "
    "participant runtime/)";
// The running executable's name inside "Zorvanmire Connector.app".
inline constexpr std::string_view kBundleExecutable = "Zorvanmire Connector";

// "first participant already present under {participants root}; use add-participants N"
[[nodiscard]] std::string first_participant_present(const std::filesystem::path& participants_root);
// "install path exists at {install root}; remove it first"
[[nodiscard]] std::string install_path_exists(const std::filesystem::path& install_root);

enum class ParticipantKind { first, additional };
enum class KeepInstaller { no, yes };

// The two points where creation checks the new store: just after it is created (its index must then
// be empty) and just after the Connector's Noise key is written (it must then be the only secret).
enum class StoreCheckpoint { created, noise_written };
// Called at each checkpoint before the check, with the new store; an error it returns ends the
// creation with that error, rolled back. Tests change the store here, or fail the step.
using StoreCheckpoints = std::function<Result<void>(StoreCheckpoint, Persist&)>;

// The first participant. Errors: those of list_participant_roots; first_participant_present when
// any install root exists; those of create_participant.
[[nodiscard]] Result<void> install();

// `count` additional participants, one after another; those made before a failure stay.
// Errors: kCountAtLeastOne; kNoFirstParticipant; kFirstHasNoInstaller; those of create_participant.
[[nodiscard]] Result<void> add_participants(std::uint32_t count);

// One participant, as above, with `checkpoints` (if any) called at the two checkpoints.
// Errors: those of connector_payload_bin and (first participant) installer_payload_bin, before
// anything is made; install_path_exists; after rollback: the called operations' texts (those of
// `checkpoints` included), kPersistNotClean, kNoiseNotSoleSecret.
[[nodiscard]] Result<void> create_participant(ParticipantKind kind, const StoreCheckpoints& checkpoints = {});

// Stops the install root's Connector, copies the programs into runtime/ (0755), records the
// Connector program's digest sealed under `wrap_key` (program_record.hpp) and writes the receipt.
// The Connector's copy, its record and its receipt entry are all made from one image of the source
// (os/program_image.hpp), so the digest recorded is that of the bytes copied. Returns the records,
// connector first. Errors: those of connector_payload_bin, installer_payload_bin,
// os::ProgramImage::load and program_record::write; the operating system's text.
[[nodiscard]] Result<std::vector<PayloadRecord>> place_runtime(const std::filesystem::path& install_root,
                                                               const InstallIdentity& identity,
                                                               KeepInstaller keep, const Key32& wrap_key);

// The installer executable to copy: the running executable's folder/zvm-connector-installer, the
// running executable itself unless it is the application bundle's, or the first install root's
// runtime copy. Errors: kInstallerPayloadMissing.
[[nodiscard]] Result<std::filesystem::path> installer_payload_bin();

// Undoes a participant; every step's failure is ignored. The install root goes before the wrap key,
// so that on a full disk the space it held is free again when the key list is rewritten.
void rollback(const std::filesystem::path& install_root, std::string_view install_id, ParticipantKind kind);

}  // namespace zvm::install
