// The platform service and uninstall.
//
// run_service is what launchd (or the systemd user unit) runs at login: it starts every ready,
// verified participant's Connector (start_verified_participant), prints how many run, then checks
// every participant every kMonitorInterval, starting again any Connector that is not running. A
// folder that is not a verified participant is skipped with a "participant_skipped" line, and a
// participant whose Connector cannot be started gets a "participant_failed" line while the others
// are served on; each such line is printed when it first appears or changes, not on every pass. The
// service returns only with an error that concerns every participant (HOME, the participants folder,
// the process table, the vault, none ready); the service manager then runs it again after its
// throttle interval. A pass over Connectors that all run unseals no key and opens no store.
//
// The service keeps its own log, platform-service.log in the network folder (base/line_log.hpp:
// every line stamped with the UTC time, 0600, at most 64 KiB, the previous one kept as
// platform-service.log.1; begun at every start), since what launchd does with its output is
// nothing. It holds the start ("starting=platform-service", "pid=N"), the status lines it prints,
// a "connector_started=ROOT" line for every Connector the first pass started and a
// "connector_restarted=ROOT" line for every one a later pass started again, and the end: the error
// line ("zvm-connector-installer: TEXT") and "ended=platform-service", or for a stop signal (SIGTERM,
// SIGINT, SIGHUP; os/stop_signals.hpp) "signal=N" and "ended=platform-service", after which the
// process ends by that signal. A stop that comes during a pass ends the service once the pass is
// over; SIGKILL leaves no end.
//
// stop_service stops the platform service where it runs: the service manager is asked to stop and
// disable it (launchctl bootout; systemctl --user stop and disable for a unit loaded from this home),
// then this user's processes of it (an install root's installer copy run with "platform-service")
// are ended, then its LaunchAgent and unit are deleted.
//
// uninstall removes what this system installed: the platform service stopped, every Connector
// stopped, every wrap key forgotten, the vault deleted, the network folder deleted, the legacy
// platform install stopped and deleted, the LaunchAgents (and the systemd user unit) removed. What an
// install recorded in its removal manifest is removed by the names recorded there (manifest::
// read_for_removal), also when the build settings now say otherwise: its keychain item, and the
// LaunchAgent and unit of that label that its items list. Only "test" and "platform" under the
// product root are touched: the long-term root stays. Running it twice is harmless.
#pragma once

#include <chrono>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "zvm_install/groundwork.hpp"

namespace zvm::install {

inline constexpr std::string_view kNoReadyConnector = "no ready connector persist under test/participants";
inline constexpr std::string_view kNetworkRemoved = "connector network was removed";
inline constexpr std::string_view kConnectorRemoved = "connector was removed";

inline constexpr std::chrono::seconds kMonitorInterval{30};

// Runs the service; returns only on failure (the error). A stop signal ends the process.
[[nodiscard]] Result<void> run_service();

inline constexpr std::string_view kServiceLogName = "platform-service.log";
inline constexpr std::string_view kConnectorStartedKey = "connector_started";
inline constexpr std::string_view kConnectorRestartedKey = "connector_restarted";
inline constexpr std::string_view kSignalKey = "signal";

inline constexpr std::string_view kParticipantSkippedKey = "participant_skipped";
inline constexpr std::string_view kParticipantFailedKey = "participant_failed";

// What one monitoring pass found.
struct PassReport {
    std::size_t participants = 0;                // ready, verified participants
    std::size_t running = 0;                     // of those, the ones whose Connector runs after the pass
    std::vector<std::filesystem::path> started;  // the roots whose Connector this pass started
    // One status line (key, "ROOT: REASON") for each folder skipped as foreign or failed.
    struct Note {
        std::filesystem::path root;
        std::string_view key;  // kParticipantSkippedKey or kParticipantFailedKey
        std::string value;
    };
    std::vector<Note> notes;
};

// One monitoring pass over `roots`: starts every ready participant's Connector that is not running;
// roots that are not ready are skipped silently, foreign folders and failing participants with a
// note. Errors: those of running_connectors; those of start_verified_participant that concern every
// participant.
[[nodiscard]] Result<PassReport> monitor_pass(std::span<const std::filesystem::path> roots);

// Whether the platform service runs for this user: a process of an install root's installer copy
// (of `roots`) run with "platform-service", or on Linux the systemd user unit active.
[[nodiscard]] bool platform_service_running(std::span<const std::filesystem::path> roots);

// Stops the platform service (above). Errors: "HOME is not set".
[[nodiscard]] Result<void> stop_service();

// Forgets the install root's wrap key: by the install id of its removal manifest when that is valid,
// else by the folder name when that is UTF-8. Whatever the vault answers is ignored.
void forget_wrap_key(const std::filesystem::path& install_root);

// Errors: those of stop_service and list_participant_roots; the operating system's text when the
// network folder or the legacy platform folder cannot be deleted; "HOME is not set".
[[nodiscard]] Result<void> uninstall();

}  // namespace zvm::install
