#include "zvm_install/installer/runtime.hpp"

#include <array>
#include <thread>
#include <vector>

#include "base/fileio.hpp"
#include "base/utf8.hpp"
#include "os/executable_path.hpp"
#include "os/process.hpp"
#include "os/process_stop.hpp"
#include "zvm_install/foundation/build_settings.hpp"
#include "zvm_install/custody/vault.hpp"
#include "zvm_install/delivery/key_handover.hpp"
#include "zvm_install/foundation/paths.hpp"
#include "zvm_install/installer/manifest.hpp"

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

bool wait_for_endpoint(const fs::path& install_root) {
    const auto deadline = std::chrono::steady_clock::now() + kEndpointWait;
    for (;;) {
        if (endpoint_published(install_root)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kEndpointPollInterval);
    }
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

std::string root_display_text(const fs::path& install_root) {
    return utf8_lossy(install_root.native());
}

bool persist_ready(const fs::path& install_root) {
    return path_exists(install_root) && is_regular_file_at(persist_root(install_root) / names::kIdentity) &&
           path_exists(manifest::path(install_root));
}

bool connector_running(const fs::path& install_root) {
    const auto pids = find_connectors(install_root);
    return pids && !pids->empty() && endpoint_published(install_root);
}

bool connector_running(const fs::path& install_root, const os::ProcessSnapshot& connectors) {
    return !connectors.matching(connector_arguments(install_root)).empty() &&
           endpoint_published(install_root);
}

Result<os::ProcessSnapshot> running_connectors() {
    os::reap_detached_children();  // a Connector of ours that has ended must not linger as a zombie
    return os::ProcessSnapshot::take(names::kConnectorProgram);
}

std::optional<fs::path> existing_payload() {
    std::vector<fs::path> candidates;
    if (const auto self = os::running_executable_path())
        candidates.push_back(self->parent_path() / names::kConnectorProgram);
    const fs::path source(settings::dev_source_dir());
    candidates.push_back(source / "target" / "debug" / names::kConnectorProgram);
    candidates.push_back(source / "target" / "release" / names::kConnectorProgram);
    for (fs::path& candidate : candidates) {
        if (is_regular_file_at(candidate)) return std::move(candidate);
    }
    return std::nullopt;
}

Result<fs::path> connector_payload_bin() {
    if (auto found = existing_payload()) return std::move(*found);
    TRY(build_dev_payload());
    if (auto found = existing_payload()) return std::move(*found);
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
    if (connector_running(install_root)) return {};
    stop_install_connector(install_root);

    const fs::path copy = install_root / names::kRuntime / names::kConnectorProgram;
    const fs::path program = is_regular_file_at(copy) ? copy : TRY(connector_payload_bin());
    auto child =
        os::start_detached(program.native(), {std::string(kRootOption), root_display_text(install_root)});
    if (!child) return fail(child.error().text());
    if (!child->input.valid()) return fail(std::string(kConnectorStdinClosed));
    {
        const SecretString handover = key_handover_text(noise_key, wrap_key);
        const std::string_view text = handover.expose();
        TRY(os::write_to_child(child->input.get(),
                               std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    }
    child->input.reset();
    // The Connector is never waited for: it outlives this process, and one that does not publish
    // its endpoint is left running.
    if (!wait_for_endpoint(install_root)) return fail(std::string(kNoPeerEndpoint));
    return {};
}

void stop_install_connector(const fs::path& install_root) {
    const auto pids = find_connectors(install_root);
    if (!pids) return;
    if (!pids->empty()) (void)os::terminate_and_wait(*pids, kStopGrace);
    std::error_code ignored;
    fs::remove(peer_endpoint_path(install_root), ignored);
}

Result<void> start_participant_connector(const fs::path& install_root) {
    // Checked first: a monitoring pass over running Connectors unseals nothing and opens no store.
    if (connector_running(install_root)) return {};
    const InstallIdentity identity = TRY(identity_from_install(install_root));
    Key32 wrap_key = TRY(unseal_for_install(identity.founder_id));
    Key32 store_key = wrap_key.clone();
    const Persist store = TRY(Persist::open(persist_root(install_root), std::move(store_key)));
    return start_connector(install_root, store, wrap_key);
}

}  // namespace zvm::install
