#include "os/systemd_user.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/home.hpp"
#include "base/os_error.hpp"
#include "os/process.hpp"

namespace zvm::os {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kUnitFileMode = 0644;

base::Result<void> create_dirs(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return base::fail(ec.message());
    return {};
}

// Replaces the file with `text` through a temporary file, so that a reader never sees half a unit.
base::Result<void> write_unit_file(const fs::path& path, std::string_view text) {
    const fs::path temporary = path.string() + ".tmp";
    auto fd = TRY(base::sys_open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, kUnitFileMode));
    TRY(base::sys_fchmod(fd.get(), kUnitFileMode));
    TRY(base::write_all(fd.get(),
                        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    TRY(base::sys_fsync(fd.get()));
    TRY(fd.close());
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        auto error = base::fail_errno();
        ::unlink(temporary.c_str());
        return error;
    }
    return {};
}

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
    TRY(create_dirs(paths.unit.parent_path()));
    TRY(write_unit_file(paths.unit, text));
    TRY(create_dirs(paths.wants_link.parent_path()));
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
