// Runs a real program as a child process and captures what it prints, for end-to-end tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zvm::test {

struct ProgramOutput {
    std::string out;         // standard output
    std::string err;         // standard error
    int status = -1;         // exit status; -1 when the child did not exit normally (a signal)
    int signal = 0;          // the terminating signal, if any
    bool timed_out = false;  // run_program_bounded only: the time ran out and the group was killed
};

// Runs `program` with `args` (raw bytes, any encoding) and the current environment, standard input
// empty. `argv0` replaces the program name the child sees (default: the program path). Waits for the
// child to finish. Throws std::runtime_error when the child cannot be started.
ProgramOutput run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const std::optional<std::string>& argv0 = std::nullopt);

// The same for a program that starts helper processes of its own (a browser): the child leads a new
// process group. When `timeout` passes before the child has ended and its helpers have let go of its
// output, the whole group is killed (SIGKILL) and `timed_out` is set. Once the child has ended, the
// helpers still in its group are killed too, so none outlives the call.
ProgramOutput run_program_bounded(const std::filesystem::path& program, const std::vector<std::string>& args,
                                  std::chrono::milliseconds timeout);

// The bounded run for a child whose standard error is not a pipe of ours (a pseudo-terminal): the
// child leads a new session, gets `err_write` as its standard error, and what it writes there is read
// from `err_read` into `err`. Takes over both descriptors (they are closed by the call, also when it
// throws).
ProgramOutput run_program_in_session(const std::filesystem::path& program,
                                     const std::vector<std::string>& args, int err_read, int err_write,
                                     std::chrono::milliseconds timeout);

}  // namespace zvm::test
