/*
 * Runs a helper program with its standard streams on pipes and talks to it in lines with
 * deadlines. The constructor makes the pipes and spawns the child, the send and receive methods
 * use the parent's ends, and kill, exited and wait share status_, which is set once the child has
 * been reaped. Two small text helpers for such conversations follow at the end.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <sstream>

#include "base/os_error.hpp"

extern char** environ;

namespace zvm::test {
namespace {

// A child ended by a signal has no exit code and is reported as -1.
int exit_status(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& arguments, ErrorOutput error_output) {
    // A write to a child that has already exited must fail with EPIPE, not end the test binary.
    ::signal(SIGPIPE, SIG_IGN);
    // In each pair, index 0 is the read end and index 1 the write end. Close-on-exec keeps the
    // originals out of the child: if it inherited the write end of its own input, it would never
    // see end of file there. The copies made by dup2 below do not carry the flag.
    int to_child[2];
    int from_child[2];
    // Stays -1 unless errors are captured, and receive_error then returns nothing without waiting.
    int errors_from_child[2] = {-1, -1};
    if (!zvm::base::make_close_on_exec_pipe(to_child)) return;
    if (!zvm::base::make_close_on_exec_pipe(from_child)) {
        ::close(to_child[0]);
        ::close(to_child[1]);
        return;
    }
    if (error_output == ErrorOutput::capture && !zvm::base::make_close_on_exec_pipe(errors_from_child)) {
        for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) ::close(fd);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    if (errors_from_child[1] >= 0)
        posix_spawn_file_actions_adddup2(&actions, errors_from_child[1], STDERR_FILENO);
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    // The parent keeps no write end of the child's output pipes, or reads would not reach end of
    // file after the child exits.
    if (errors_from_child[1] >= 0) ::close(errors_from_child[1]);
    input_ = to_child[1];
    output_ = from_child[0];
    error_output_ = errors_from_child[0];
}

ChildProcess::~ChildProcess() {
    close_input();
    if (output_ >= 0) ::close(output_);
    if (error_output_ >= 0) ::close(error_output_);
    kill();
}

void ChildProcess::kill() {
    // Once status_ is set the pid has been given back to the system and may belong to another
    // process, so it must not be signalled again.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        status_ = ::waitpid(pid_, &status, 0) == pid_ ? exit_status(status) : -1;
    }
}

void ChildProcess::send(const std::string& line) {
    write(line + "\n");
}

void ChildProcess::write(std::string_view text) {
    std::size_t done = 0;
    while (done < text.size() && input_ >= 0) {
        // A pipe may take only part of the text, so the rest is offered again from where it
        // stopped.
        const ssize_t n = ::write(input_, text.data() + done, text.size() - done);
        if (n <= 0) return;  // the child is gone; the next read reports it
        done += static_cast<std::size_t>(n);
    }
}

std::optional<std::string> ChildProcess::receive(std::chrono::milliseconds timeout) {
    return read_line(output_, buffered_, timeout);
}

std::optional<std::string> ChildProcess::receive_error(std::chrono::milliseconds timeout) {
    return read_line(error_output_, error_buffered_, timeout);
}

// Lines already buffered are handed out before the pipe is read again. A read of "a\nb" returns
// "a" and keeps "b" until its line feed arrives in a later chunk; a tail that never gets one is
// not returned.
std::optional<std::string> ChildProcess::read_line(int fd, std::string& buffered,
                                                   std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (const auto end = buffered.find('\n'); end != std::string::npos) {
            std::string line = buffered.substr(0, end);
            buffered.erase(0, end + 1);
            return line;
        }
        // Worked out anew on each round, so many small chunks cannot stretch the total wait beyond
        // the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || fd < 0) return std::nullopt;
        pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
        // Covers a timeout and a poll interrupted by a signal alike; the next round checks the
        // time left.
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
        std::array<char, 4096> chunk;
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n <= 0) return std::nullopt;
        buffered.append(chunk.data(), static_cast<std::size_t>(n));
    }
}

void ChildProcess::close_input() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
}

bool ChildProcess::exited() {
    if (status_) return true;
    if (pid_ <= 0) return true;
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs.
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    status_ = exit_status(status);
    return true;
}

int ChildProcess::wait() {
    // A child that reads its input to the end would otherwise never finish, and this wait has no
    // timeout.
    close_input();
    if (!status_ && pid_ > 0) {
        int status = 0;
        status_ = ::waitpid(pid_, &status, 0) == pid_ ? exit_status(status) : -1;
    }
    return status_.value_or(-1);
}

std::string to_hex(const void* data, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::string hex;
    hex.reserve(2 * size);
    for (std::size_t i = 0; i < size; ++i) {
        // High half first, so the byte 0x3f becomes "3f".
        hex.push_back(kDigits[bytes[i] >> 4]);
        hex.push_back(kDigits[bytes[i] & 0x0f]);
    }
    return hex;
}

std::vector<std::string> words_of(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

}  // namespace zvm::test
