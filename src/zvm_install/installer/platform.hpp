// The platform service and uninstall.
//
// run_service is what launchd (or the systemd user unit) runs at login: it starts every ready
// participant's Connector, prints how many, then checks every participant every kMonitorInterval,
// starting again any Connector that is not running. It returns only with an error (participants
// gone, a Connector that cannot be started); the service manager then runs it again after its
// throttle interval. A pass over Connectors that all run unseals no key and opens no store.
//
// uninstall removes what this system installed: every Connector stopped, every wrap key forgotten,
// the vault deleted, the network folder deleted, the legacy platform install stopped and deleted,
// the LaunchAgents (and the systemd user unit) removed. Only "test" and "platform" under the product
// root are touched: the long-term root stays. Running it twice is harmless.
#pragma once

#include <chrono>
#include <filesystem>
#include <span>
#include <string_view>

#include "base/result.hpp"
#include "zvm_install/groundwork.hpp"

namespace zvm::install {

inline constexpr std::string_view kNoReadyConnector = "no ready connector persist under test/participants";
inline constexpr std::string_view kNetworkRemoved = "connector network was removed";
inline constexpr std::string_view kConnectorRemoved = "connector was removed";

inline constexpr std::chrono::seconds kMonitorInterval{30};

// Runs the service; returns only on failure (the error).
[[nodiscard]] Result<void> run_service();

// One monitoring pass over `roots`: starts every ready participant's Connector that is not
// running; roots that are not ready are skipped. Returns the number of ready participants.
// Errors: those of start_participant_connector.
[[nodiscard]] Result<std::size_t> monitor_pass(std::span<const std::filesystem::path> roots);

// Boots out and deletes the platform service's LaunchAgent and removes the systemd user unit.
// Errors: "HOME is not set".
[[nodiscard]] Result<void> stop_service();

// Forgets the install root's wrap key: by the install id of its removal manifest when that is valid,
// else by the folder name when that is UTF-8. Whatever the vault answers is ignored.
void forget_wrap_key(const std::filesystem::path& install_root);

// Errors: those of stop_service and list_participant_roots; the operating system's text when the
// network folder or the legacy platform folder cannot be deleted; "HOME is not set".
[[nodiscard]] Result<void> uninstall();

}  // namespace zvm::install
