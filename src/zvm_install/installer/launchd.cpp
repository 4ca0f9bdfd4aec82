/*
 * Writes the login entries that start the installer copy as a background service, and records them
 * for uninstall. write_service_plist drives it: it checks that the installer copy exists, writes
 * the property list, adds a systemd user unit on Linux, and rewrites the removal manifest last,
 * because the manifest lists the paths the earlier steps return. Every name derives from
 * service_label, so writing, locating and removing the entries agree only while that label stays
 * the same.
 */
#include "zvm_install/installer/launchd.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "base/fileio.hpp"
#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "os/process.hpp"
#include "os/systemd_user.hpp"
#include "zvm_install/foundation/build_settings.hpp"
#include "zvm_install/foundation/paths.hpp"
#include "zvm_install/installer/manifest.hpp"
#include "zvm_install/installer/record_file.hpp"
#include "zvm_install/installer/runtime.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;

// LaunchAgents (and Library, when this makes it): readable by all, writable by the owner alone, so
// that nobody else can put an agent there that runs as this user.
constexpr mode_t kPlatformDirMode = 0755;

// Line 2 of every property list: Apple's document type with its published identifiers.
constexpr std::string_view kPlistDoctype =
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">";

std::string plist_name(std::string_view label) {
    return std::string(label) + ".plist";
}

}  // namespace

std::string service_label() {
    return settings::bundle_id_prefix() + ".test.connector";
}

// Works character by character in one pass, so the ampersand of an inserted entity is not escaped
// again: "a<b&c" becomes "a&lt;b&amp;c".
std::string xml_escape(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            default:
                escaped.push_back(c);
        }
    }
    return escaped;
}

std::string agent_plist_with_args(std::string_view label, const fs::path& program,
                                  std::span<const std::string> arguments) {
    std::string text;
    text += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    text += kPlistDoctype;
    text += "\n<plist version=\"1.0\">\n<dict>\n";
    text += "  <key>Label</key>\n";
    text += "  <string>" + xml_escape(label) + "</string>\n";
    text += "  <key>ProgramArguments</key>\n";
    text += "  <array>\n";
    // The first array element is the program to start. File names may hold any bytes, but the
    // document declares UTF-8, so the path is converted; label and arguments are not, and must
    // already be valid UTF-8.
    text += "    <string>" + xml_escape(utf8_lossy(program.native())) + "</string>\n";
    for (const std::string& argument : arguments)
        text += "    <string>" + xml_escape(argument) + "</string>\n";
    text += "  </array>\n";
    text += "  <key>RunAtLoad</key>\n";
    text += "  <true/>\n";
    text += "  <key>KeepAlive</key>\n";
    text += "  <true/>\n";
    // Together with KeepAlive this spaces restarts, so a service that ends at once is not started
    // again in a tight loop.
    text += "  <key>ThrottleInterval</key>\n";
    text += "  <integer>60</integer>\n";
    // Aqua limits the agent to graphical logins; a session over SSH does not load it.
    text += "  <key>LimitLoadToSessionType</key>\n";
    text += "  <string>Aqua</string>\n";
    text += "  <key>ProcessType</key>\n";
    text += "  <string>Background</string>\n";
    text += "</dict>\n";
    text += "</plist>\n";
    return text;
}

// The label becomes the file name as it stands, so it must not contain a slash. The folder is
// created first, since a new account may have no LaunchAgents yet.
Result<fs::path> write_agent_body(std::string_view label, std::string_view text) {
    const fs::path path = TRY(launch_agents_dir()) / plist_name(label);
    TRY(create_dirs(path.parent_path(), kPlatformDirMode));
    TRY(write_record_file(path, text));
    return path;
}

// Names the agent by its file, not its label, so call this before deleting the property list. The
// domain is the user's graphical session, such as gui/501 for user id 501.
void bootout(const fs::path& plist) {
    (void)os::run(os::Command{.program = std::string(kLaunchctlProgram),
                              .arguments = {"bootout", "gui/" + std::to_string(::getuid()), plist.native()},
                              .input = std::nullopt,
                              .standard_output = os::Output::discard,
                              .standard_error = os::Output::discard});
}

Result<fs::path> connector_plist_path() {
    return TRY(launch_agents_dir()) / plist_name(service_label());
}

std::string service_unit_name() {
    return service_label() + ".service";
}

// The program path is quoted because systemd splits ExecStart at spaces, and the install root lies
// under "Application Support". The restart settings mirror KeepAlive and ThrottleInterval in the
// property list; change both together.
std::string service_unit_text(const fs::path& program) {
    return "[Unit]\n"
           "Description=Zorvanmire Connector platform service\n"
           "\n"
           "[Service]\n"
           "ExecStart=" +
           os::quote_exec_argument(program.native()) + " " + std::string(kServiceArgument) +
           "\n"
           "Restart=always\n"
           "RestartSec=60\n"
           "\n"
           "[Install]\n"
           "WantedBy=default.target\n";
}

// Only computes the paths and installs nothing; they have to match what install_user_unit returns
// in write_service_plist.
Result<std::vector<fs::path>> service_unit_paths() {
#if defined(__linux__)
    const os::UserUnitPaths paths = TRY(os::user_unit_paths(service_unit_name()));
    return std::vector<fs::path>{paths.unit, paths.wants_link};
#else
    return std::vector<fs::path>{};
#endif
}

void remove_service_unit() {
#if defined(__linux__)
    os::remove_user_unit(service_unit_name());
#endif
}

Result<void> write_service_plist(const fs::path& install_root) {
    const fs::path installer = install_root / names::kRuntime / names::kInstallerProgram;
    // Tested before anything is written, so no login entry is left pointing at a program that is
    // not there.
    if (!is_regular_file_at(installer)) return fail(std::string(kAgentInstallerMissing));
    const std::vector<std::string> arguments{std::string(kServiceArgument)};
    const fs::path plist =
        TRY(write_agent_body(service_label(), agent_plist_with_args(service_label(), installer, arguments)));
    std::vector<fs::path> listed{plist};
#if defined(__linux__)
    const os::UserUnitPaths unit =
        TRY(os::install_user_unit(service_unit_name(), service_unit_text(installer)));
    listed.push_back(unit.unit);
    listed.push_back(unit.wants_link);
#endif
    const InstallIdentity identity = TRY(identity_from_install(install_root));
    // create walks the install root itself; listed supplies just the paths outside it, which that
    // walk cannot find.
    const RemovalManifest m = TRY(manifest::create(install_root, identity, listed));
    return manifest::write(install_root, m);
}

}  // namespace zvm::install
