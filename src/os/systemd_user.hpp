// systemd user units: the Linux counterpart of a per-user LaunchAgent.
//
// A unit NAME lives in HOME/.config/systemd/user/NAME and is enabled for the next login by the link
// HOME/.config/systemd/user/default.target.wants/NAME pointing at it, which is what
// `systemctl --user enable` makes for a unit with WantedBy=default.target. Writing the two entries
// directly enables the unit without starting it and without needing a running user manager.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace zvm::os {

struct UserUnitPaths {
    std::filesystem::path unit;        // the unit file
    std::filesystem::path wants_link;  // the link that enables it
};

// Where the unit NAME and its enabling link live. Errors: "HOME is not set".
[[nodiscard]] base::Result<UserUnitPaths> user_unit_paths(std::string_view unit_name);

// One argument quoted for an ExecStart= line: in double quotes, with backslash and double quote
// escaped by a backslash, "%" doubled (no specifier expansion) and "$" doubled (no variable
// expansion).
[[nodiscard]] std::string quote_exec_argument(std::string_view argument);

// Writes the unit file (replacing any, mode 0644, folders created as needed) and its enabling link.
// Errors: "HOME is not set"; the operating system's text.
[[nodiscard]] base::Result<UserUnitPaths> install_user_unit(std::string_view unit_name,
                                                            std::string_view text);

// Removes the enabling link and the unit file; missing entries and failures are ignored.
void remove_user_unit(std::string_view unit_name);

// Stops and disables the unit in the user's running service manager (`systemctl --user stop`, then
// `disable`), but only when the manager runs and the unit it knows by that name is loaded from this
// home's unit file: a unit of the same name from another home (the real one, while a test runs under
// a temporary HOME) is left alone. Where no manager runs, or systemctl cannot be started, nothing
// happens; failures are ignored.
void stop_user_unit(std::string_view unit_name);

// Whether the unit runs in the user's running service manager (`systemctl --user is-active`), counted
// only when the unit it knows by that name is loaded from this home's unit file, as for
// stop_user_unit. False where no manager runs or systemctl cannot be started.
[[nodiscard]] bool user_unit_active(std::string_view unit_name);

// The unit file path a `systemctl --user show --property=FragmentPath --value` output names: the
// text without its final line feed; none when empty.
[[nodiscard]] std::optional<std::string> fragment_path_of(std::string_view show_output);

}  // namespace zvm::os
