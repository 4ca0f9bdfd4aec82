// Finding running processes by their command line.
//
// A process matches when the last path component of its program (argv[0]) is exactly the given
// program name and its arguments after it are exactly the given ones, each compared whole. Matching
// whole arguments rather than searching the command line for a text keeps a program whose name
// merely contains the name ("zvm-connector-installer" contains "zvm-connector"), or whose
// arguments mention the text, from ever counting.
//
// Linux reads every process's argument vector from /proc/PID/cmdline. macOS runs
// `pgrep -lf PROGRAM`, which prints each command line with its arguments joined by spaces; a line
// counts when it is the program's path followed by exactly the arguments so joined.
//
// Processes that have ended but are not yet reaped (zombies) have no command line and never match.
#pragma once

#include <sys/types.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace zvm::os {

// The processes of one program at one moment: read once, asked many times (a pass over many install
// roots costs one walk of the process table, not one per root).
class ProcessSnapshot {
public:
    // Every running process whose program is named `program_name`. Errors: the operating system's
    // text when the process table cannot be read (/proc cannot be opened; on macOS, pgrep cannot be
    // started).
    [[nodiscard]] static base::Result<ProcessSnapshot> take(std::string_view program_name);

    // The ids of those whose arguments after the program are exactly `arguments`, ascending.
    [[nodiscard]] std::vector<pid_t> matching(std::span<const std::string> arguments) const;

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

}  // namespace zvm::os
