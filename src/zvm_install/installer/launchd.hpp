// The LaunchAgent that runs the platform service: a per-user launchd property list that, from the
// next login on, runs the first participant's installer copy with "platform-service", keeps it alive
// and restarts it at most once a minute. It is written, never loaded here (launchd picks it up at
// the next login), and booted out and deleted on uninstall.
//
//   HOME/Library/LaunchAgents/<bundle_id_prefix>.test.connector.plist   mode 0644
//
// Where there is no launchd (Linux), the same file is still written (the removal manifest lists it),
// `launchctl` cannot be started and its call is ignored; a systemd user unit with the same effect
// stands beside it (service_unit_text), enabled for the next login but not started, listed in the
// removal manifest and removed wherever the LaunchAgent is removed.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "zvm_install/groundwork.hpp"

namespace zvm::install {

inline constexpr std::string_view kAgentInstallerMissing = "connector installer payload is missing";
inline constexpr std::string_view kServiceArgument = "platform-service";
inline constexpr std::string_view kLaunchctlProgram = "launchctl";

// bundle_id_prefix + ".test.connector": the LaunchAgent's label, also the keychain service.
[[nodiscard]] std::string service_label();

// "&" -> "&amp;", then "<" -> "&lt;", ">" -> "&gt;", "\"" -> "&quot;"; apostrophes stay.
[[nodiscard]] std::string xml_escape(std::string_view text);

// The property list running `program` with `arguments`, every line ended by a line feed.
[[nodiscard]] std::string agent_plist_with_args(std::string_view label, const std::filesystem::path& program,
                                                std::span<const std::string> arguments);

// Writes `text` as launch agents folder/(label + ".plist"), mode 0644, creating the folder as
// needed; returns the path. Errors: "HOME is not set"; the operating system's text.
[[nodiscard]] Result<std::filesystem::path> write_agent_body(std::string_view label, std::string_view text);

// `launchctl bootout gui/<uid> <plist>`; its outcome (also failing to start it) is ignored.
void bootout(const std::filesystem::path& plist);

// launch agents folder/(service_label() + ".plist"). Errors: "HOME is not set".
[[nodiscard]] Result<std::filesystem::path> connector_plist_path();

// The systemd user unit's name (service_label() + ".service") and text: runs `program` with
// "platform-service" at login, restarted always, 60 seconds between restarts.
[[nodiscard]] std::string service_unit_name();
[[nodiscard]] std::string service_unit_text(const std::filesystem::path& program);

// Writes the LaunchAgent for the install root's installer copy (and, on Linux, the systemd user
// unit), then rewrites the removal manifest to list them. Errors: kAgentInstallerMissing when
// runtime/zvm-connector-installer is not a file (nothing is written); those of write_agent_body;
// those of identity_from_install and of the manifest.
[[nodiscard]] Result<void> write_service_plist(const std::filesystem::path& install_root);

// The paths write_service_plist adds to the removal manifest besides the LaunchAgent (on Linux the
// systemd unit and its enabling link; elsewhere none). Errors: "HOME is not set".
[[nodiscard]] Result<std::vector<std::filesystem::path>> service_unit_paths();

// Removes the systemd user unit and its enabling link (Linux; nothing elsewhere). Never fails.
void remove_service_unit();

}  // namespace zvm::install
