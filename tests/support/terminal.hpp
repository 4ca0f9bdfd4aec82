// Running a real program with its standard error on a pseudo-terminal, as when someone watches it,
// and its standard output on a pipe, so a test sees both apart.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/run_program.hpp"

namespace zvm::test {

struct TerminalOutput {
    ProgramOutput program;   // standard output, exit status; `err` stays empty
    std::string screen;      // every byte written to the terminal (the terminal turns "\n" into "\r\n")
    bool timed_out = false;  // `timeout` passed and the program's process group was killed (SIGKILL)
};

// Runs `program` with `args`, the current environment and standard input empty, in a session of
// its own whose terminal is a new pseudo-terminal holding its standard error. Waits for it to end,
// at most `timeout`. Throws std::runtime_error when the terminal or the child cannot be made.
TerminalOutput run_program_on_terminal(const std::filesystem::path& program,
                                       const std::vector<std::string>& args,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace zvm::test
