// Runs a real program as a child process and captures what it prints, for end-to-end tests.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zvm::test {

struct ProgramOutput {
    std::string out;  // standard output
    std::string err;  // standard error
    int status = -1;  // exit status; -1 when the child did not exit normally (a signal)
    int signal = 0;   // the terminating signal, if any
};

// Runs `program` with `args` (raw bytes, any encoding) and the current environment, standard input
// empty. `argv0` replaces the program name the child sees (default: the program path). Waits for the
// child to finish. Throws std::runtime_error when the child cannot be started.
ProgramOutput run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const std::optional<std::string>& argv0 = std::nullopt);

}  // namespace zvm::test
