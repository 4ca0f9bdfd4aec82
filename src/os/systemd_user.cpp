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
    if (show_output.ends_with('\n')) show_output.remove_suffix(1);
    if (show_output.empty()) return std::nullopt;
    return std::string(show_output);
}

void stop_user_unit(std::string_view unit_name) {
    const auto paths = user_unit_paths(unit_name);
    if (!paths) return;
    const std::string unit(unit_name);
    const auto shown = systemctl({"show", "--property=FragmentPath", "--value", unit}, Output::capture);
    if (!shown || !shown->succeeded()) return;
    if (fragment_path_of(shown->standard_output.expose_text()) != paths->unit.native()) return;
    (void)systemctl({"stop", unit}, Output::discard);
    (void)systemctl({"disable", unit}, Output::discard);
}

base::Result<UserUnitPaths> user_unit_paths(std::string_view unit_name) {
    const fs::path user = TRY(base::home_dir()) / ".config" / "systemd" / "user";
    return UserUnitPaths{user / unit_name, user / "default.target.wants" / unit_name};
}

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
    UserUnitPaths paths = TRY(user_unit_paths(unit_name));
    TRY(base::create_dirs(paths.unit.parent_path(), kUnitDirMode));
    // Through a temporary file, so that a reader never sees half a unit.
    TRY(base::write_file_atomic(paths.unit, text, kUnitFileMode));
    TRY(base::create_dirs(paths.wants_link.parent_path(), kUnitDirMode));
    ::unlink(paths.wants_link.c_str());
    if (::symlink(paths.unit.c_str(), paths.wants_link.c_str()) != 0) return base::fail_errno();
    return paths;
}

void remove_user_unit(std::string_view unit_name) {
    const auto paths = user_unit_paths(unit_name);
    if (!paths) return;
    ::unlink(paths->wants_link.c_str());
    ::unlink(paths->unit.c_str());
}

}  // namespace zvm::os
