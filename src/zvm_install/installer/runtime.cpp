#include "zvm_install/installer/runtime.hpp"

#include <array>
#include <span>
#include <thread>
#include <vector>

#include "base/fileio.hpp"
#include "base/path_trust.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "os/executable_path.hpp"
#include "os/process.hpp"
#include "os/process_stop.hpp"
#include "os/program_image.hpp"
#include "zvm_install/custody/vault.hpp"
#include "zvm_install/delivery/key_handover.hpp"
#include "zvm_install/foundation/build_settings.hpp"
#include "zvm_install/foundation/crypto.hpp"
#include "zvm_install/foundation/paths.hpp"
#include "zvm_install/installer/connector_log.hpp"
#include "zvm_install/installer/manifest.hpp"
#include "zvm_install/installer/program_record.hpp"
#include "zvm_install/persist/store_lock.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCmakeProgram = "cmake";

std::array<std::string, 2> connector_arguments(const fs::path& install_root) {
    return {std::string(kRootOption), root_display_text(install_root)};
}

// The participant's Connectors: program zvm-connector, arguments exactly "--root" and the root.
Result<std::vector<pid_t>> find_connectors(const fs::path& install_root) {
    const os::ProcessSnapshot connectors = TRY(running_connectors());
    return connectors.matching(connector_arguments(install_root));
}

bool endpoint_published(const fs::path& install_root) {
    return is_regular_file_at(peer_endpoint_path(install_root));
}

// Stops the given Connectors of the install root and deletes its endpoint record. A process whose
// main thread has ended may still have threads that hold its files for a moment: the stop is over
// when the store's lock is free too (bounded by kStopGrace), so that a successor can take it.
void stop_connectors(const fs::path& install_root, std::span<const pid_t> pids) {
    if (!pids.empty()) {
        (void)os::terminate_and_wait(pids, kStopGrace);
        const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
        while (store_lock_held(persist_root(install_root)) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(kEndpointPollInterval);
    }
    std::error_code ignored;
    fs::remove(peer_endpoint_path(install_root), ignored);
}

enum class EndpointWait { published, connector_ended, timed_out };

// Waits for the endpoint record of the Connector `pid` until it appears, the Connector ends, or
// kEndpointWait passes.
EndpointWait wait_for_endpoint(const fs::path& install_root, pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + kEndpointWait;
    for (;;) {
        if (endpoint_published(install_root)) return EndpointWait::published;
        // Looked at after the record: a Connector that published and then ended has published.
        if (os::process_has_ended(pid)) {
            return endpoint_published(install_root) ? EndpointWait::published : EndpointWait::connector_ended;
        }
        if (std::chrono::steady_clock::now() >= deadline) return EndpointWait::timed_out;
        std::this_thread::sleep_for(kEndpointPollInterval);
    }
}

// A development program or folder that another user could change is refused.
Result<void> require_private(const fs::path& path) {
    if (const auto open = TRY(first_entry_open_to_others(path))) return fail(dev_source_open(*open));
    return {};
}

// The existing development program under the source folder, checked, or none.
Result<std::optional<fs::path>> dev_payload(const fs::path& source) {
    for (const std::string_view build : {"debug", "release"}) {
        const fs::path candidate = source / "target" / build / names::kConnectorProgram;
        if (!is_regular_file_at(candidate)) continue;
        TRY(require_private(candidate));
        return candidate;
    }
    return std::nullopt;
}

std::optional<fs::path> payload_beside_executable() {
    const auto self = os::running_executable_path();
    if (!self) return std::nullopt;
    fs::path beside = self->parent_path() / names::kConnectorProgram;
    if (!is_regular_file_at(beside)) return std::nullopt;
    return beside;
}

// Vault errors that concern one entry of the list rather than the vault as a whole.
bool concerns_one_key(std::string_view error, std::string_view install_id) {
    return error == wrap_key_missing(install_id) || error == kWrapKeyLengthWrong ||
           error == kHexLengthNotEven || error == kHexNonHexCharacter;
}

bool is_uuid_v7_text(std::string_view text) {
    const auto uuid = Uuid::parse(text);
    return uuid && uuid->version() == 7 && uuid->to_string() == text;
}

// Builds the Connector from the source tree (named by absolute paths, so the working folder does not
// matter) into one of existing_payload's development paths: every program lands in the build root.
Result<void> build_dev_payload() {
    const std::string source(settings::dev_source_dir().string());
    const std::string build = (fs::path(source) / "target" / "release").native();
    const std::vector<std::vector<std::string>> steps = {
        {"-S", source, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DZVM_BUILD_TESTS=OFF",
         "-DZVM_BUILD_BENCH=OFF"},
        {"--build", build, "--target", std::string(names::kConnectorProgram)},
    };
    for (const auto& arguments : steps) {
        auto done = os::run(os::Command{.program = std::string(kCmakeProgram),
                                        .arguments = arguments,
                                        .input = std::nullopt,
                                        .standard_output = os::Output::inherit,
                                        .standard_error = os::Output::inherit});
        if (!done) return fail(done.error().text());
        if (!done->succeeded()) return fail(std::string(kPayloadBuildFailed));
    }
    return {};
}

}  // namespace

std::string dev_source_open(const fs::path& entry) {
    return "development source folder is writable by another user: " + root_display_text(entry);
}

std::string no_peer_endpoint(std::string_view last_line) {
    return std::string(kNoPeerEndpoint) + ": " + std::string(last_line);
}

std::string root_display_text(const fs::path& install_root) {
    return utf8_lossy(install_root.native());
}

bool persist_ready(const fs::path& install_root) {
    return path_exists(install_root) && is_regular_file_at(persist_root(install_root) / names::kIdentity) &&
           path_exists(manifest::path(install_root));
}

bool connector_running(const fs::path& install_root) {
    const auto connectors = running_connectors();
    return connectors && connector_running(install_root, *connectors);
}

bool connector_running(const fs::path& install_root, const os::ProcessSnapshot& connectors) {
    return !connectors.matching(connector_arguments(install_root)).empty() &&
           endpoint_published(install_root) && store_lock_held(persist_root(install_root));
}

Result<os::ProcessSnapshot> running_connectors() {
    os::reap_detached_children();  // a Connector of ours that has ended must not linger as a zombie
    auto snapshot = os::ProcessSnapshot::take(names::kConnectorProgram);
    if (!snapshot) return fail(std::string(kProcessTableUnreadablePrefix) + snapshot.error());
    return snapshot;
}

std::optional<fs::path> existing_payload() {
    if (auto beside = payload_beside_executable()) return beside;
    auto dev = dev_payload(settings::dev_source_dir());
    return dev ? std::move(*dev) : std::nullopt;
}

Result<fs::path> connector_payload_bin() {
    if (auto beside = payload_beside_executable()) return std::move(*beside);
    const fs::path source = settings::dev_source_dir();
    if (auto found = TRY(dev_payload(source))) return std::move(*found);
    TRY(require_private(source));
    TRY(build_dev_payload());
    if (auto found = TRY(dev_payload(source))) return std::move(*found);
    return fail(std::string(kPayloadMissing));
}

Result<InstallIdentity> identity_from_install(const fs::path& install_root) {
    if (!entry_exists(manifest::path(install_root))) return fail(std::string(kRemovalManifestMissing));
    RemovalManifest m = TRY(manifest::read(install_root));
    return InstallIdentity{std::move(m.username), std::move(m.install_id)};
}

Result<void> start_connector(const fs::path& install_root, const Persist& store, const Key32& store_key) {
    std::optional<Key32> noise = TRY(store.read_connector_noise());
    if (!noise) return fail(std::string(kNoiseIdentityMissing));
    return start_connector_with_keys(install_root, *noise, store_key);
}

Result<void> start_connector_with_keys(const fs::path& install_root, const Key32& noise_key,
                                       const Key32& wrap_key) {
    const os::ProcessSnapshot connectors = TRY(running_connectors());
    if (connector_running(install_root, connectors)) return {};
    stop_connectors(install_root, connectors.matching(connector_arguments(install_root)));

    const fs::path copy = install_root / names::kRuntime / names::kConnectorProgram;
    const fs::path program = is_regular_file_at(copy) ? copy : TRY(connector_payload_bin());
    // The keys go only to the program this install placed, and what is checked is what runs: the
    // image, whatever lies at the program's path by the time the child starts.
    const os::ProgramImage image = TRY(os::ProgramImage::load(program));
    TRY(program_record::check(install_root, wrap_key, image.sha256()));
    const UniqueFd log = TRY(replace_connector_log(install_root));
    auto child = os::start_detached(image, program.native(),
                                    {std::string(kRootOption), root_display_text(install_root)}, log.get());
    if (!child) return fail(child.error().text());
    if (!child->input.valid()) return fail(std::string(kConnectorStdinClosed));
    {
        const SecretString handover = key_handover_text(noise_key, wrap_key);
        const std::string_view text = handover.expose();
        TRY(os::write_to_child(child->input.get(),
                               std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    }
    child->input.reset();
    // The Connector is never waited for beyond this: it outlives this process, and one that does not
    // publish its endpoint in time is left running.
    switch (wait_for_endpoint(install_root, child->pid)) {
        case EndpointWait::published:
            return {};
        case EndpointWait::connector_ended:
            if (const auto last = connector_log_last_line(install_root)) return fail(no_peer_endpoint(*last));
            return fail(std::string(kNoPeerEndpoint));
        case EndpointWait::timed_out:
            return fail(std::string(kNoPeerEndpoint));
    }
    return fail(std::string(kNoPeerEndpoint));
}

void stop_install_connector(const fs::path& install_root) {
    const auto pids = find_connectors(install_root);
    if (!pids) return;
    stop_connectors(install_root, *pids);
}

Result<InstallIdentity> verified_identity(const fs::path& install_root) {
    const std::string name = install_root.filename().native();
    if (!is_uuid_v7_text(name)) return fail(std::string(kFolderNotParticipantId));
    InstallIdentity identity = TRY(identity_from_install(install_root));
    if (identity.founder_id != name) return fail(std::string(kManifestNamesAnother));
    return identity;
}

std::expected<void, ParticipantStartError> start_verified_participant(const fs::path& install_root) {
    using Scope = ParticipantStartError::Scope;
    const auto failed = [](Scope scope, std::string text) {
        return std::unexpected(ParticipantStartError{scope, std::move(text)});
    };
    auto identity = verified_identity(install_root);
    if (!identity) return failed(Scope::foreign, std::move(identity).error());
    // Before any key is unsealed: a pass over running Connectors asks the keychain nothing.
    if (connector_running(install_root)) return {};
    auto wrap_key = unseal_for_install(identity->founder_id);
    if (!wrap_key) {
        const Scope scope =
            concerns_one_key(wrap_key.error(), identity->founder_id) ? Scope::participant : Scope::everyone;
        return failed(scope, std::move(wrap_key).error());
    }
    auto store = Persist::open(persist_root(install_root), wrap_key->clone());
    if (!store) return failed(Scope::participant, std::move(store).error());
    if (store->founder_id() != identity->founder_id) return failed(Scope::foreign, std::string(kStoreOfAnother));
    if (auto started = start_connector(install_root, *store, *wrap_key); !started)
        return failed(Scope::participant, std::move(started).error());
    return {};
}

std::expected<void, ParticipantStartError> verify_participant(const fs::path& install_root) {
    if (auto identity = verified_identity(install_root); !identity)
        return std::unexpected(ParticipantStartError{ParticipantStartError::Scope::foreign, identity.error()});
    return {};
}

Result<void> start_participant_connector(const fs::path& install_root) {
    auto started = start_verified_participant(install_root);
    if (!started) return fail(std::move(started.error().text));
    return {};
}

}  // namespace zvm::install
