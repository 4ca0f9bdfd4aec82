#include "zvm_install/installer/participants.hpp"

#include <sys/stat.h>

#include <optional>
#include <span>

#include "base/fileio.hpp"
#include "base/hex.hpp"
#include "base/os_error.hpp"
#include "base/temporary_file.hpp"
#include "base/utf8.hpp"
#include "os/executable_path.hpp"
#include "os/program_image.hpp"
#include "zvm_install/custody/network.hpp"
#include "zvm_install/custody/vault.hpp"
#include "zvm_install/delivery/features_manifest.hpp"
#include "zvm_install/foundation/paths.hpp"
#include "zvm_install/installer/launchd.hpp"
#include "zvm_install/installer/manifest.hpp"
#include "zvm_install/installer/platform.hpp"
#include "zvm_install/installer/program_record.hpp"
#include "zvm_install/installer/runtime.hpp"
#include "zvm_install/installer/status.hpp"
#include "zvm_install/persist/lmdb_index.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kProgramMode = 0755;

Result<void> pass_checkpoint(const StoreCheckpoints& checkpoints, StoreCheckpoint checkpoint,
                             Persist& store) {
    if (!checkpoints) return {};
    return checkpoints(checkpoint, store);
}

// Copies the program's bytes into a copy that is 0755 whatever the mask; whatever lay at the copy's
// name (a link included) is replaced, not written through.
Result<void> copy_program(const fs::path& from, const fs::path& to) {
    return copy_file_atomic(from, to, kProgramMode);
}

std::string_view kind_word(ParticipantKind kind) {
    return kind == ParticipantKind::first ? "first" : "additional";
}

void print_created(ParticipantKind kind, const InstallIdentity& identity, const fs::path& install_root,
                   std::span<const PayloadRecord> records) {
    print_status("install", "created");
    print_status("participant_kind", kind_word(kind));
    print_status("system_role", to_string(SystemRole::platform));
    print_status("network", kNetworkName);
    print_status("username", identity.username);
    print_status("install_id", identity.founder_id);
    print_status("root", root_display_text(install_root));
    print_status("manifest", root_display_text(manifest::path(install_root)));
    print_status("vault", "created");
    print_status("viewer", "absent");
    print_status("features", "none");
    print_status("service", "running");
    print_status("installer", kind == ParticipantKind::first ? "runtime" : "absent");
    if (kind == ParticipantKind::first) print_status("launch_agent", "written-not-loaded");
    for (const PayloadRecord& record : records) {
        print_status("payload_role", record.role);
        print_status("payload_sha256", record.sha256);
    }
}

// Builds the participant in its new install root (steps 3 to 13 of the order above). Any failure
// leaves the root to be rolled back by the caller.
Result<std::vector<PayloadRecord>> build_participant(ParticipantKind kind, const InstallIdentity& identity,
                                                     const fs::path& install_root,
                                                     const StoreCheckpoints& checkpoints) {
    // Every folder made here is 0700 whatever the mask (the missing ones above it too).
    TRY(create_private_dirs(persist_root(install_root)));
    TRY(set_dir_private(install_root));

    const Key32 wrap_key = TRY(create_for_install(identity.founder_id));
    Persist store = TRY(Persist::create(persist_root(install_root), identity, wrap_key.clone()));
    TRY(pass_checkpoint(checkpoints, StoreCheckpoint::created, store));
    if (!TRY(store.rebuild_lmdb()).empty()) return fail(std::string(kPersistNotClean));

    TRY(ensure_connector_identity(store));
    TRY(pass_checkpoint(checkpoints, StoreCheckpoint::noise_written, store));
    const auto labels = TRY(store.secret_labels());
    if (labels.size() != 1 || labels.front() != kConnectorNoiseLabel)
        return fail(std::string(kNoiseNotSoleSecret));

    const KeepInstaller keep = kind == ParticipantKind::first ? KeepInstaller::yes : KeepInstaller::no;
    std::vector<PayloadRecord> records = TRY(place_runtime(install_root, identity, keep, wrap_key));
    const RemovalManifest removal = TRY(manifest::create(install_root, identity, {}));
    TRY(manifest::write(install_root, removal));
    TRY(write_empty_features_status(install_root));
    TRY(start_connector(install_root, store, wrap_key));
    if (kind == ParticipantKind::first) TRY(write_service_plist(install_root));
    return records;
}

}  // namespace

std::string first_participant_present(const fs::path& participants_root) {
    return "first participant already present under " + root_display_text(participants_root) +
           "; use add-participants N";
}

std::string install_path_exists(const fs::path& install_root) {
    return "install path exists at " + root_display_text(install_root) + "; remove it first";
}

Result<void> install() {
    const auto roots = TRY(list_participant_roots());
    if (!roots.empty()) return fail(first_participant_present(TRY(participants_root())));
    return create_participant(ParticipantKind::first);
}

Result<void> add_participants(std::uint32_t count) {
    if (count == 0) return fail(std::string(kCountAtLeastOne));
    if (TRY(list_participant_roots()).empty()) return fail(std::string(kNoFirstParticipant));
    if (!installer_payload_bin()) {
        const fs::path first = TRY(first_participant_root());
        if (!is_regular_file_at(first / names::kRuntime / names::kInstallerProgram))
            return fail(std::string(kFirstHasNoInstaller));
    }
    print_status("add_participants", std::to_string(count));
    for (std::uint32_t i = 1; i <= count; ++i) {
        print_status("participant_index", std::to_string(i));
        TRY(create_participant(ParticipantKind::additional));
    }
    print_status("add_participants", "done");
    print_status("participants", std::to_string(TRY(list_participant_roots()).size()));
    return {};
}

namespace {

// Forgets the wrap keys of participants whose install root is gone: a rollback removes the root
// before it forgets the key, and on a disk that stays full the list keeps the key, also past the end
// of that process. Once a participant has been made the list could be written, so the next such
// success drops them. Best effort: what cannot be read or written now waits for the next one.
void forget_wrap_keys_without_roots() {
    const auto root = participants_root();
    if (!root) return;
    const auto installs = installs_with_wrap_keys();
    if (!installs) return;
    for (const std::string& install_id : *installs) {
        if (!entry_exists(*root / install_id)) (void)delete_for_install(install_id);
    }
}

}  // namespace

Result<void> create_participant(ParticipantKind kind, const StoreCheckpoints& checkpoints) {
    // Every program the participant needs is found before anything is made, so that a missing one
    // leaves nothing behind.
    TRY(connector_payload_bin());
    if (kind == ParticipantKind::first) TRY(installer_payload_bin());

    const InstallIdentity identity = TRY(InstallIdentity::create(std::string(kParticipantUsername)));
    const fs::path install_root = TRY(participants_root()) / identity.founder_id;
    if (entry_exists(install_root)) return fail(install_path_exists(install_root));

    // From here on the install root is ours: any failure undoes the participant, so that the same
    // command succeeds once its cause is mended.
    auto records = build_participant(kind, identity, install_root, checkpoints);
    if (!records) {
        rollback(install_root, identity.founder_id, kind);
        return fail(std::move(records).error());
    }
    forget_wrap_keys_without_roots();
    print_created(kind, identity, install_root, *records);
    return {};
}

Result<std::vector<PayloadRecord>> place_runtime(const fs::path& install_root,
                                                 const InstallIdentity& identity, KeepInstaller keep,
                                                 const Key32& wrap_key) {
    stop_install_connector(install_root);
    const fs::path runtime = install_root / names::kRuntime;
    TRY(create_private_dirs(runtime));

    std::vector<PayloadRecord> records;
    const fs::path connector_source = TRY(connector_payload_bin());
    const os::ProgramImage connector = TRY(os::ProgramImage::load(connector_source));
    const fs::path connector_copy = runtime / names::kConnectorProgram;
    TRY(connector.copy_to(connector_copy, kProgramMode));
    TRY(program_record::write(install_root, wrap_key, connector.sha256()));
    records.push_back(PayloadRecord{std::string(kPayloadRoleConnector), utf8_lossy(connector_copy.native()),
                                    hex_encode(connector.sha256())});

    if (keep == KeepInstaller::yes) {
        const fs::path installer_source = TRY(installer_payload_bin());
        const fs::path installer_copy = runtime / names::kInstallerProgram;
        TRY(copy_program(installer_source, installer_copy));
        records.push_back(TRY(receipt::record(kPayloadRoleInstaller, installer_copy)));
    }
    TRY(receipt::write(install_root, identity, records));
    return records;
}

Result<fs::path> installer_payload_bin() {
    if (const auto self = os::running_executable_path()) {
        const fs::path beside = self->parent_path() / names::kInstallerProgram;
        if (is_regular_file_at(beside)) return beside;
        if (self->filename() != kBundleExecutable && is_regular_file_at(*self)) return *self;
    }
    if (const auto first = first_participant_root()) {
        const fs::path copy = *first / names::kRuntime / names::kInstallerProgram;
        if (is_regular_file_at(copy)) return copy;
    }
    return fail(std::string(kInstallerPayloadMissing));
}

void rollback(const fs::path& install_root, std::string_view install_id, ParticipantKind kind) {
    if (kind == ParticipantKind::first) (void)stop_service();
    stop_install_connector(install_root);
    std::error_code ignored;
    if (entry_exists(install_root)) fs::remove_all(install_root, ignored);
    (void)delete_for_install(install_id);
}

}  // namespace zvm::install
