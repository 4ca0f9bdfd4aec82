// Finding running processes of this user by their command line.
//
// A process matches when it runs as this user (its real user id is ours), the last path component
// of its program (argv[0]) is exactly the given program name, and its arguments after it are exactly
// the given ones, each compared whole. Matching whole arguments rather than searching the command
// line for a text keeps a program whose name merely contains the name ("zvm-connector-installer"
// contains "zvm-connector"), or whose arguments mention the text, from ever counting. Processes of
// other users never match: another user can start a program with our install root in its command
// line, and nothing here may take it for ours or act on it.
//
// Linux reads every process's argument vector from /proc/PID/cmdline and its real user id from the
// "Uid:" line of /proc/PID/status, both through one descriptor of /proc/PID, so the two belong to
// the same process even when its id is reused meanwhile. macOS runs `pgrep -U UID -lf PROGRAM`,
// which prints each command line of this user's matching processes with its arguments joined by
// spaces; a line counts when it is the program's path followed by exactly the arguments so joined.
// Joined by spaces, a program path that holds spaces (as every install root does) cannot be told
// from a shorter program with more arguments; only this user's processes are listed, so that
// ambiguity never reaches another user's.
// pgrep's arguments and the reading of its output are plain functions (below), so that they are
// tested everywhere.
//
// Processes that have ended but are not yet reaped (zombies) have no command line and never match.
#pragma once

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace zvm::os {

// The processes of one program of this user at one moment: read once, asked many times (a pass
// over many install roots costs one walk of the process table, not one per root).
class ProcessSnapshot {
public:
    // Every running process of this user whose program is named `program_name`. Errors: the
    // operating system's text when the process table cannot be read (/proc cannot be opened or
    // listed; on macOS, pgrep cannot be started); pgrep_failed on macOS when pgrep fails.
    [[nodiscard]] static base::Result<ProcessSnapshot> take(std::string_view program_name);

    // The ids of those whose arguments after the program are exactly `arguments`, ascending.
    [[nodiscard]] std::vector<pid_t> matching(std::span<const std::string> arguments) const;

    // The ids of those whose program (argv[0]) is exactly `program_path` and whose arguments after
    // it are exactly `arguments`, ascending.
    [[nodiscard]] std::vector<pid_t> matching_program(std::string_view program_path,
                                                      std::span<const std::string> arguments) const;

private:
    struct Entry {
        pid_t pid;
        // Linux: the argument vector, program first, each argument whole. macOS: one text, pgrep's
        // command line (the program path, then each argument after a space).
        std::vector<std::string> arguments;
    };
    std::string program_name_;
    std::vector<Entry> entries_;
};

// The ids of the matching processes, in ascending order. Errors: those of ProcessSnapshot::take.
[[nodiscard]] base::Result<std::vector<pid_t>> find_processes(std::string_view program_name,
                                                              std::span<const std::string> arguments);

// Whether an argument vector (argv[0] first) is `program_name` with exactly `arguments`.
[[nodiscard]] bool command_matches(std::span<const std::string_view> argv, std::string_view program_name,
                                   std::span<const std::string> arguments);

// The real user id on the "Uid:" line of a /proc/PID/status text; none when there is no such line
// or its first field is not a number.
[[nodiscard]] std::optional<uid_t> status_real_uid(std::string_view status);

// --- macOS: pgrep --------------------------------------------------------------------------------

// "pgrep exited with status N" or "pgrep ended by signal N".
[[nodiscard]] std::string pgrep_failed(int exit_code, int signal);

// pgrep's arguments: "-U" and the user id (real user ids only), then "-lf" and the program name.
[[nodiscard]] std::vector<std::string> pgrep_arguments(uid_t uid, std::string_view program_name);

// One line of pgrep -lf: the process id and its command line.
struct ListedProcess {
    pid_t pid = 0;
    std::string command_line;
    friend bool operator==(const ListedProcess&, const ListedProcess&) = default;
};

// What a pgrep run says: status 0 lists processes, one a line ("PID COMMAND LINE", a carriage
// return before the line feed dropped; lines that do not start with a positive decimal id and a
// space are skipped), status 1 means none. Errors: pgrep_failed for any other status or a signal.
[[nodiscard]] base::Result<std::vector<ListedProcess>> read_pgrep_listing(int exit_code, int signal,
                                                                         std::string_view output);

// Whether a pgrep command line is `program_name` (the last component of its program path) followed
// by exactly `arguments`, each after one space. Without `program_path` any path counts; with it the
// program path must be exactly that.
[[nodiscard]] bool command_line_matches(std::string_view command_line, std::string_view program_name,
                                        std::span<const std::string> arguments,
                                        std::optional<std::string_view> program_path = std::nullopt);

}  // namespace zvm::os
