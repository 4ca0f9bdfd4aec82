#include "zvm_install/installer/platform.hpp"

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "base/fileio.hpp"
#include "base/utf8.hpp"
#include "zvm_install/foundation/build_settings.hpp"
#include "zvm_install/custody/vault.hpp"
#include "zvm_install/foundation/paths.hpp"
#include "zvm_install/installer/launchd.hpp"
#include "zvm_install/installer/manifest.hpp"
#include "zvm_install/installer/runtime.hpp"
#include "zvm_install/installer/status.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;

Result<void> remove_tree(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) return fail(ec.message());
    return {};
}

}  // namespace

void forget_wrap_key(const fs::path& install_root) {
    if (const auto m = manifest::read(install_root)) {
        (void)delete_for_install(m->install_id);
        return;
    }
    const std::string name = install_root.filename().native();
    if (is_valid_utf8(name)) (void)delete_for_install(name);
}

Result<std::size_t> monitor_pass(std::span<const fs::path> roots) {
    // One look at the process table for the whole pass; only a participant whose Connector is not
    // running (or unknown, when the table cannot be read) costs more.
    const auto connectors = running_connectors();
    std::size_t ready = 0;
    for (const fs::path& root : roots) {
        if (!persist_ready(root)) continue;
        ++ready;
        if (connectors && connector_running(root, *connectors)) continue;
        TRY(start_participant_connector(root));
    }
    return ready;
}

Result<void> run_service() {
    const auto first_roots = TRY(list_participant_roots());
    if (first_roots.empty()) return fail(std::string(kNoParticipants));
    const std::size_t started = TRY(monitor_pass(first_roots));
    if (started == 0) return fail(std::string(kNoReadyConnector));
    print_status("monitor", "running");
    print_status("participants_started", std::to_string(started));
    for (;;) {
        // Listed again on every pass: participants may come and go while the service runs.
        const auto roots = TRY(list_participant_roots());
        if (roots.empty()) return fail(std::string(kNetworkRemoved));
        if (TRY(monitor_pass(roots)) == 0) return fail(std::string(kConnectorRemoved));
        std::this_thread::sleep_for(kMonitorInterval);
    }
}

Result<void> stop_service() {
    const fs::path plist = TRY(connector_plist_path());
    bootout(plist);
    std::error_code ignored;
    fs::remove(plist, ignored);
    remove_service_unit();
    return {};
}

Result<void> uninstall() {
    TRY(stop_service());
    const auto roots = TRY(list_participant_roots());
    for (const fs::path& root : roots) {
        stop_install_connector(root);
        forget_wrap_key(root);
    }
    (void)delete_network_vault();

    const fs::path product = TRY(product_root());
    const fs::path network = product / kNetworkName;
    if (entry_exists(network)) TRY(remove_tree(network));

    const fs::path legacy = product / names::kLegacyPlatform;
    if (path_exists(legacy / names::kLegacyPlatformConnector)) {
        stop_install_connector(legacy / names::kLegacyPlatformConnector);
        (void)delete_network_vault();
        TRY(remove_tree(legacy));
        print_status("legacy_platform", "removed");
    }

    std::error_code ignored;
    fs::remove(TRY(connector_plist_path()), ignored);
    remove_service_unit();
    const fs::path legacy_agent =
        TRY(launch_agents_dir()) / (settings::bundle_id_prefix() + ".platform.connector.plist");
    bootout(legacy_agent);
    fs::remove(legacy_agent, ignored);

    print_status("network", "removed");
    print_status("network_name", std::string(kNetworkName));
    print_status("root", root_display_text(network));
    return {};
}

}  // namespace zvm::install
