/*
 * Keeps the participants' Connectors running as a long-lived service, and stops that service or
 * removes the whole network again. run_service opens a log and a signal catcher, then
 * serve_participants lists the install roots and hands them to monitor_pass at each interval until
 * an error or a stop signal ends the loop. Removal works from the outside in: service managers
 * first, then processes, then files, so that nothing restarts what has just been ended. uninstall
 * depends on the removal manifests inside the roots, so it reads them before it deletes any tree.
 */
#include "zvm_install/installer/platform.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "base/fileio.hpp"
#include "base/line_log.hpp"
#include "base/single_line.hpp"
#include "base/utf8.hpp"
#include "os/process_list.hpp"
#include "os/process_stop.hpp"
#include "os/stop_signals.hpp"
#include "os/systemd_user.hpp"
#include "zvm_install/custody/vault.hpp"
#include "zvm_install/foundation/build_settings.hpp"
#include "zvm_install/foundation/paths.hpp"
#include "zvm_install/installer/cli.hpp"
#include "zvm_install/installer/launchd.hpp"
#include "zvm_install/installer/manifest.hpp"
#include "zvm_install/installer/runtime.hpp"
#include "zvm_install/installer/status.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;

// A path that is already gone counts as removed, since remove_all reports no error for it. A
// failure midway leaves the tree partly deleted.
Result<void> remove_tree(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) return fail(ec.message());
    return {};
}

// This user's platform service processes: an install root's installer copy run with
// "platform-service" (the program the LaunchAgent and the unit name), never this process.
std::vector<pid_t> service_processes(std::span<const fs::path> roots) {
    const auto installers = os::ProcessSnapshot::take(names::kInstallerProgram);
    // A process table that cannot be read gives the same answer as no service process: stopping
    // then ends nothing, and platform_service_running goes on to its next source.
    if (!installers) return {};
    const std::vector<std::string> arguments{std::string(kServiceArgument)};
    std::vector<pid_t> pids;
    for (const fs::path& root : roots) {
        const fs::path program = root / names::kRuntime / names::kInstallerProgram;
        for (const pid_t pid : installers->matching_program(program.native(), arguments)) {
            // Without this test a stop run from an installer copy with the same argument would end
            // its own process before the removal was done.
            if (pid != ::getpid()) pids.push_back(pid);
        }
    }
    return pids;
}

void stop_service_processes(std::span<const fs::path> roots) {
    const std::vector<pid_t> pids = service_processes(roots);
    if (!pids.empty()) (void)os::terminate_and_wait(pids, kStopGrace);
}

// The files that define the service `label`: its LaunchAgent and, on Linux, its systemd unit and the
// link that enables it.
Result<std::vector<fs::path>> service_definitions(std::string_view label) {
    // The LaunchAgent must stay the first element: stop_service and uninstall take it with front()
    // as the file to boot out.
    std::vector<fs::path> paths{TRY(launch_agents_dir()) / (std::string(label) + ".plist")};
#if defined(__linux__)
    const os::UserUnitPaths unit = TRY(os::user_unit_paths(std::string(label) + ".service"));
    paths.push_back(unit.unit);
    paths.push_back(unit.wants_link);
#endif
    return paths;
}

// Asks the service manager to stop the service `label` for good.
void stop_in_service_manager(std::string_view label, const fs::path& plist) {
#if defined(__linux__)
    os::stop_user_unit(std::string(label) + ".service");
#else
    (void)label;
#endif
    bootout(plist);
}

// What one install root's removal manifest recorded under another service label than this build's.
struct RecordedService {
    std::string label;
    std::vector<fs::path> definitions;  // those of the label's definitions that its items list
};

// Finds services set up under another bundle id prefix, which service_label() of this build would
// miss. Roots whose manifest cannot be read or validated are passed over. Two roots with the same
// label give two entries, which only repeats the stop and the deletions.
std::vector<RecordedService> services_recorded_elsewhere(std::span<const fs::path> roots) {
    std::vector<RecordedService> recorded;
    const std::string ours = service_label();
    for (const fs::path& root : roots) {
        const auto m = manifest::read_for_removal(root);
        // One string serves as keychain service and as service label. If this build's is
        // "a.test.connector" and the manifest says "b.test.connector", the label is the latter and
        // its LaunchAgent is "b.test.connector.plist".
        if (!m || m->vault_service == ours) continue;
        const auto definitions = service_definitions(m->vault_service);
        if (!definitions) continue;
        RecordedService service{m->vault_service, {}};
        for (const fs::path& definition : *definitions) {
            // Only files the manifest lists are later deleted. A definition that exists but is not
            // listed stays on disk, although its service is still stopped. Both sides are compared
            // as text, because items holds path text.
            if (std::find(m->items.begin(), m->items.end(), utf8_lossy(definition.native())) !=
                m->items.end())
                service.definitions.push_back(definition);
        }
        recorded.push_back(std::move(service));
    }
    return recorded;
}

void remove_files(std::span<const fs::path> paths) {
    std::error_code ignored;
    // A missing file is no error here, and a symbolic link is removed itself, not its target,
    // which matters for the link that enables the unit.
    for (const fs::path& path : paths) fs::remove(path, ignored);
}

std::string note_value(const fs::path& root, std::string_view reason) {
    return root_display_text(root) + ": " + std::string(reason);
}

}  // namespace

void forget_wrap_key(const fs::path& install_root) {
    // The manifest lies inside the install root, so this must run before the root is deleted.
    if (const auto m = manifest::read_for_removal(install_root)) {
        (void)delete_for_install(m->install_id);
        return;
    }
    // Without a usable manifest the folder name stands in for the id, because create_participant
    // names each root after its founder id.
    const std::string name = install_root.filename().native();
    if (is_valid_utf8(name)) (void)delete_for_install(name);
}

Result<PassReport> monitor_pass(std::span<const fs::path> roots) {
    using Scope = ParticipantStartError::Scope;
    // One look at the process table for the whole pass; only a participant whose Connector is not
    // running costs more. Not knowing what runs concerns every participant.
    const os::ProcessSnapshot connectors = TRY(running_connectors());
    PassReport report;
    for (const fs::path& root : roots) {
        // A root that is not ready is neither counted nor noted. If every root is like that,
        // participants stays 0, which serve_participants treats as a reason to end.
        if (!persist_ready(root)) continue;
        const bool was_running = connector_running(root, connectors);
        auto started = was_running ? std::expected<void, ParticipantStartError>(verify_participant(root))
                                   : start_verified_participant(root);
        if (started) {
            ++report.participants;
            ++report.running;
            if (!was_running) report.started.push_back(root);
            continue;
        }
        // Example: of three ready roots, one runs, one fails by itself and one is foreign. The
        // report then has participants 2, running 1 and two notes.
        switch (started.error().scope) {
            case Scope::everyone:
                // Ends the pass at once: the remaining roots are not looked at, and the notes and
                // starts gathered so far are dropped with the report.
                return fail(std::move(started.error().text));
            case Scope::foreign:
                report.notes.push_back(
                    {root, kParticipantSkippedKey, note_value(root, started.error().text)});
                break;
            case Scope::participant:
                ++report.participants;
                report.notes.push_back({root, kParticipantFailedKey, note_value(root, started.error().text)});
                break;
        }
    }
    return report;
}

namespace {

// The service's own log, when it can be begun; the service runs without one otherwise.
class ServiceLog {
public:
    ServiceLog() {
        const auto network = network_dir();
        // With no network folder log_ stays empty, and line and error then do nothing.
        if (!network || !path_exists(*network)) return;
        auto log = base::LineLog::begin(*network, kServiceLogName);
        if (log) log_.emplace(std::move(*log));
    }

    void line(std::string_view key, std::string_view value) {
        if (!log_) return;
        std::string text;
        base::append_single_line(text, key);
        text.push_back('=');
        base::append_single_line(text, value);
        log_->write(text);
    }

    void error(std::string_view text) {
        if (!log_) return;
        std::string line(cli::kErrorPrefix);
        base::append_single_line(line, text);
        log_->write(line);
    }

private:
    std::optional<base::LineLog> log_;
};

// A status line on standard output and in the log.
void report(ServiceLog& log, std::string_view key, std::string_view value) {
    print_status(key, value);
    log.line(key, value);
}

// Serves until an error (returned) or a stop signal (its number).
std::expected<int, std::string> serve_participants(ServiceLog& log, os::StopSignals* stop) {
    // The last note printed for each folder: a note is printed when it first appears or changes.
    std::map<fs::path, std::string> printed;
    // Example: a note that is the same in passes 1 and 2 is printed once. If it is absent in pass
    // 3 and back in pass 4, it is printed again, because only the latest pass's notes are
    // remembered. Started roots go to the log alone, not to standard output.
    const auto report_pass = [&printed, &log](const PassReport& pass, std::string_view started_key) {
        for (const fs::path& root : pass.started) log.line(started_key, root_display_text(root));
        std::map<fs::path, std::string> now;
        for (const PassReport::Note& note : pass.notes) {
            std::string line = std::string(note.key) + "=" + note.value;
            const auto before = printed.find(note.root);
            if (before == printed.end() || before->second != line) report(log, note.key, note.value);
            now.emplace(note.root, std::move(line));
        }
        printed = std::move(now);
    };

    const auto first_roots = TRY(list_participant_roots());
    if (first_roots.empty()) return fail(std::string(kNoParticipants));
    const PassReport first = TRY(monitor_pass(first_roots));
    report_pass(first, kConnectorStartedKey);
    // A participant whose Connector failed to start still counts, so the service goes on and tries
    // it again at the next pass, even with running at 0.
    if (first.participants == 0) return fail(std::string(kNoReadyConnector));
    report(log, "monitor", "running");
    report(log, "participants_started", std::to_string(first.running));
    for (;;) {
        // Without a signal catcher the pause is a plain sleep. With one, the wait is both the
        // pause and the way out of the loop.
        if (stop == nullptr) {
            std::this_thread::sleep_for(kMonitorInterval);
        } else if (const auto signal = stop->wait(kMonitorInterval)) {
            return *signal;
        }
        // Listed again on every pass: participants may come and go while the service runs.
        const auto roots = TRY(list_participant_roots());
        if (roots.empty()) return fail(std::string(kNetworkRemoved));
        const PassReport pass = TRY(monitor_pass(roots));
        report_pass(pass, kConnectorRestartedKey);
        if (pass.participants == 0) return fail(std::string(kConnectorRemoved));
    }
}

}  // namespace

Result<void> run_service() {
    ServiceLog log;
    log.line("starting", "platform-service");
    log.line("pid", std::to_string(::getpid()));
    // Without them the service still runs; a stop then ends it without a word.
    auto stop = os::StopSignals::catch_all();
    auto served = serve_participants(log, stop ? &*stop : nullptr);
    if (served) {
        log.line(kSignalKey, std::to_string(*served));
        log.line("ended", "platform-service");
        // The code below reads served.error(), which exists only on failure, so this branch relies
        // on end_by not returning. Both log lines are therefore written before it.
        os::StopSignals::end_by(*served);
    }
    log.error(served.error());
    log.line("ended", "platform-service");
    return std::unexpected(std::move(served.error()));
}

bool platform_service_running(std::span<const fs::path> roots) {
    // Processes are matched by program path, so a service started outside the service manager is
    // found too.
    if (!service_processes(roots).empty()) return true;
#if defined(__linux__)
    return os::user_unit_active(service_unit_name());
#else
    return false;
#endif
}

Result<void> stop_service() {
    const std::vector<fs::path> definitions = TRY(service_definitions(service_label()));
    // The manager first, so that it does not start again what is ended next.
    stop_in_service_manager(service_label(), definitions.front());
    const auto roots = list_participant_roots();
    // A failed listing skips only the processes; the definitions are still removed.
    if (roots) stop_service_processes(*roots);
    remove_files(definitions);
    return {};
}

Result<void> uninstall() {
    const auto roots = TRY(list_participant_roots());
    const std::vector<RecordedService> recorded = services_recorded_elsewhere(roots);
    for (const RecordedService& service : recorded) {
        // stop_service knows only this build's label, so the other labels are stopped in their
        // manager here, before it ends the processes. It finds those by program path, whatever
        // label started them.
        stop_in_service_manager(service.label, TRY(service_definitions(service.label)).front());
    }
    TRY(stop_service());
    for (const RecordedService& service : recorded) remove_files(service.definitions);

    for (const fs::path& root : roots) {
        stop_install_connector(root);
        // The key goes before the root here, the reverse of rollback, because the id to forget is
        // read from the root's manifest.
        forget_wrap_key(root);
    }
    (void)delete_network_vault();
    for (const RecordedService& service : recorded) (void)delete_network_vault(service.label);

    const fs::path product = TRY(product_root());
    const fs::path network = product / kNetworkName;
    // A failure here returns with the services stopped and the wrap keys already given up, and
    // without the "removed" lines being printed.
    if (entry_exists(network)) TRY(remove_tree(network));

    const fs::path legacy = product / names::kLegacyPlatform;
    // The older layout is recognised by its connector folder, but the whole legacy tree is
    // removed, after the Connector in it has been stopped.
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
    // This label ends in ".platform.connector", not ".test.connector", so no manifest that passes
    // validation can name it and it is handled by itself. It is booted out while its file still
    // exists.
    bootout(legacy_agent);
    fs::remove(legacy_agent, ignored);

    print_status("network", "removed");
    print_status("network_name", std::string(kNetworkName));
    print_status("root", root_display_text(network));
    return {};
}

}  // namespace zvm::install
