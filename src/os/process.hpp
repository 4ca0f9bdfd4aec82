// Running other programs as child processes.
//
// A program is started directly (posix_spawnp: looked up in PATH unless its name holds a slash),
// never through a shell, so no argument is ever interpreted. The child gets the current environment,
// an empty signal mask and default signal dispositions. Starting a program and the program failing
// are told apart: `run` fails only when the program could not be started at all (not found on PATH,
// not executable, no pipes left); anything the program does once it runs, including exiting with a
// non-zero status or dying from a signal, is a `Completion`. A run may be given a time limit, after
// which the program and what it started in its process group are ended.
//
// Captured output is held in wiping buffers, because some programs print secrets (a dialog prints
// the phrase typed into it).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/os_error.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "os/program_image.hpp"

namespace zvm::os {

// Where a child's standard output or standard error goes.
enum class Output {
    discard,  // /dev/null
    capture,  // a pipe, read into Completion
    inherit,  // this process's own stream
};

struct Command {
    // A program name looked up in PATH, or a path (any name containing '/').
    std::string program;
    // The arguments after the program name (which the child sees as its argv[0]).
    std::vector<std::string> arguments;
    // Bytes written to the child's standard input, which is closed after them. Without them standard
    // input is /dev/null. The bytes must outlive the call; they are not copied.
    std::optional<std::span<const std::uint8_t>> input;
    Output standard_output = Output::capture;
    Output standard_error = Output::capture;
    // The most bytes kept of each captured stream. The rest is still read (the child never waits on
    // a full pipe) and dropped, and the completion says so (capture_cut).
    std::size_t capture_limit = SIZE_MAX;
    // The child's working folder; this process's own when absent. A folder that cannot be entered
    // means the program cannot be started.
    std::optional<std::filesystem::path> working_directory = std::nullopt;
    // The longest the run may take, its captured output included. With a limit the program leads a
    // process group of its own (so signals from this process's terminal do not reach it); once the
    // time is up, SIGKILL goes to that whole group, the program and whatever it started there, and
    // the run ends with `timed_out` set.
    std::optional<std::chrono::milliseconds> time_limit = std::nullopt;
};

// How a child that was started ended.
struct Completion {
    int exit_code = -1;                 // the exit status when the child exited; -1 when a signal ended it
    int signal = 0;                     // the signal that ended it, or 0
    base::SecretBytes standard_output;  // empty unless captured
    base::SecretBytes standard_error;   // empty unless captured
    bool capture_cut = false;           // a captured stream was longer than the command's capture_limit
    bool timed_out = false;             // the time limit ended the run

    // Exited with status 0.
    [[nodiscard]] bool succeeded() const noexcept { return !timed_out && signal == 0 && exit_code == 0; }
};

// Why a program could not be started.
struct StartFailure {
    int error_number = 0;  // ENOENT: no such program; EACCES: not executable; EINVAL: a NUL byte in a
                           // name or argument; EMFILE: no file descriptors left; ...
    // The operating system's text for the error ("No such file or directory").
    [[nodiscard]] std::string text() const;
};

// Starts the program, writes the input (if any), collects captured output until both streams close,
// and waits for the child to end (or, with a time limit, until the time is up: then its group is
// killed and the child reaped). A child that exits before reading all its input is not an error:
// the rest is dropped (and SIGPIPE never reaches this process). When the child inherits a stream,
// this process's C stdio buffers are flushed first, so that what it printed before comes first.
[[nodiscard]] std::expected<Completion, StartFailure> run(const Command& command);

// A program started to run on its own, by start_detached.
struct DetachedChild {
    pid_t pid = -1;
    base::UniqueFd input;  // the write end of the child's standard input
};

// Starts the program (as `run` does: PATH lookup, no shell, signals reset) as the leader of a new
// session, and so of a new process group whose id is its pid, without a controlling terminal:
// signals sent to this process's terminal or process group never reach it, and it outlives this
// process. Standard input is a pipe whose write end is returned; standard output is /dev/null, and
// so is standard error unless `standard_error` names a descriptor for it (the child gets its own
// copy). Nothing here waits for the child; reap_detached_children collects the status of those that
// have ended, so that a long-running parent keeps no zombies.
[[nodiscard]] std::expected<DetachedChild, StartFailure> start_detached(
    const std::string& program, const std::vector<std::string>& arguments,
    std::optional<int> standard_error = std::nullopt);

// start_detached for a program image (program_image.hpp): the child runs exactly the image's bytes,
// whatever lies at the program's path by now, and sees `shown_as` as its argv[0] (its program path
// in process listings). Errors: as start_detached.
[[nodiscard]] std::expected<DetachedChild, StartFailure> start_detached(
    const ProgramImage& image, const std::string& shown_as, const std::vector<std::string>& arguments,
    std::optional<int> standard_error = std::nullopt);

// Writes every byte to a child's standard input. A child that has gone gives the text of EPIPE
// ("Broken pipe"); SIGPIPE never reaches this process.
[[nodiscard]] base::Result<void> write_to_child(int fd, std::span<const std::uint8_t> bytes);

// Collects the exit status of every detached child that has ended; never blocks.
void reap_detached_children();

}  // namespace zvm::os
