#include "os/systemd_user.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/home.hpp"
#include "base/os_error.hpp"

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

}  // namespace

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
