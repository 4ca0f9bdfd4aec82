/*
 * Manages a systemd user unit through two file system entries and the systemctl program.
 * Installing and removing only touch the entries whose paths user_unit_paths derives from the home
 * folder. Stopping and querying first go through loaded_from_this_home, which compares that path
 * with the one the manager reports, and run their own command only on a match. Nothing is kept
 * between calls, so each one derives the paths and asks the manager afresh.
 */
#include "os/systemd_user.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fileio.hpp"
#include "base/home.hpp"
#include "base/os_error.hpp"
#include "base/temporary_file.hpp"
#include "os/process.hpp"

namespace zvm::os {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kUnitFileMode = 0644;
// The unit folders (and .config, when this makes it): readable by all, writable by the owner alone,
// so that nobody else can put a unit there that runs as this user.
constexpr mode_t kUnitDirMode = 0755;

constexpr std::string_view kSystemctlProgram = "systemctl";

// None means that systemctl could not be run; a command that ran and failed still comes back as a
// Completion, so callers check succeeded() as well.
std::optional<Completion> systemctl(std::vector<std::string> arguments, Output standard_output) {
    arguments.insert(arguments.begin(), "--user");
    auto done = run(Command{.program = std::string(kSystemctlProgram),
                            .arguments = std::move(arguments),
                            .input = std::nullopt,
                            .standard_output = standard_output,
                            .standard_error = Output::discard});
    if (!done) return std::nullopt;
    return std::move(*done);
}

}  // namespace

std::optional<std::string> fragment_path_of(std::string_view show_output) {
    // Takes off one line feed only: "/h/a.service\n" gives "/h/a.service", and a lone "\n" gives
    // none.
    if (show_output.ends_with('\n')) show_output.remove_suffix(1);
    if (show_output.empty()) return std::nullopt;
    return std::string(show_output);
}

namespace {

// Whether the running user manager knows the unit by this name from this home's unit file.
bool loaded_from_this_home(std::string_view unit_name) {
    const auto paths = user_unit_paths(unit_name);
    if (!paths) return false;
    const auto shown =
        systemctl({"show", "--property=FragmentPath", "--value", std::string(unit_name)}, Output::capture);
    if (!shown || !shown->succeeded()) return false;
    // Compares text exactly, without resolving links; none equals no path, so a unit without a
    // file does not match.
    return fragment_path_of(shown->standard_output.expose_text()) == paths->unit.native();
}

}  // namespace

bool user_unit_active(std::string_view unit_name) {
    if (!loaded_from_this_home(unit_name)) return false;
    const auto active = systemctl({"is-active", "--quiet", std::string(unit_name)}, Output::discard);
    return active && active->succeeded();
}

void stop_user_unit(std::string_view unit_name) {
    if (!loaded_from_this_home(unit_name)) return;
    const std::string unit(unit_name);
    (void)systemctl({"stop", unit}, Output::discard);
    (void)systemctl({"disable", unit}, Output::discard);
}

base::Result<UserUnitPaths> user_unit_paths(std::string_view unit_name) {
    const fs::path user = TRY(base::home_dir()) / ".config" / "systemd" / "user";
    return UserUnitPaths{user / unit_name, user / "default.target.wants" / unit_name};
}

// Example: 50% "$x" becomes "50%% \"$$x\"", outer quotes included.
std::string quote_exec_argument(std::string_view argument) {
    std::string quoted = "\"";
    for (const char c : argument) {
        if (c == '\\' || c == '"') quoted.push_back('\\');
        if (c == '%' || c == '$') quoted.push_back(c);
        quoted.push_back(c);
    }
    quoted.push_back('"');
    return quoted;
}

base::Result<UserUnitPaths> install_user_unit(std::string_view unit_name, std::string_view text) {
    // The unit file is written before its link, so the link never appears ahead of its target.
    UserUnitPaths paths = TRY(user_unit_paths(unit_name));
    TRY(base::create_dirs(paths.unit.parent_path(), kUnitDirMode));
    // Through a temporary file, so that a reader never sees half a unit.
    TRY(base::write_file_atomic(paths.unit, text, kUnitFileMode));
    TRY(base::create_dirs(paths.wants_link.parent_path(), kUnitDirMode));
    ::unlink(paths.wants_link.c_str());
    // symlink fails on an existing name, hence the unlink before it; on failure here the unit file
    // stays in place.
    if (::symlink(paths.unit.c_str(), paths.wants_link.c_str()) != 0) return base::fail_errno();
    return paths;
}

// The link goes first, so that it is not left dangling between the two steps.
void remove_user_unit(std::string_view unit_name) {
    const auto paths = user_unit_paths(unit_name);
    if (!paths) return;
    ::unlink(paths->wants_link.c_str());
    ::unlink(paths->unit.c_str());
}

}  // namespace zvm::os
