// A child process with its standard input and output on pipes, for tests that talk to a helper
// program line by line (tests/interop/*.py). Standard error is inherited, so the child's complaints
// show in the test log. The child is killed and reaped if still running when the object goes away;
// no other process is ever touched.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zvm::test {

class ChildProcess {
public:
    // Where the child's standard error goes: the test's own, or a pipe read by receive_error.
    enum class ErrorOutput { inherit, capture };

    // Starts arguments[0] (a path) with the arguments; started() says whether that worked.
    explicit ChildProcess(const std::vector<std::string>& arguments,
                          ErrorOutput error_output = ErrorOutput::inherit);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    [[nodiscard]] bool started() const { return pid_ > 0; }

    // Writes one line (a line feed is added). A child that has gone away is noticed by the next read.
    void send(const std::string& line);
    // Writes the text as it is.
    void write(std::string_view text);

    // The next line without its line feed; nothing at the end of output or when `timeout` passes.
    std::optional<std::string> receive(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The same for standard error, when it is captured.
    std::optional<std::string> receive_error(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    [[nodiscard]] pid_t pid() const { return pid_; }
    // Kills this child (SIGKILL to its own pid) if it still runs, and reaps it.
    void kill();

    void close_input();

    // Whether the child has exited; reaps it and records its status when it has.
    bool exited();

    // Waits for the child to exit (closing its input first) and returns its exit status; -1 if it
    // was killed by a signal or could not be waited for.
    int wait();

private:
    static std::optional<std::string> read_line(int fd, std::string& buffered,
                                                std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    int error_output_ = -1;
    std::optional<int> status_;
    std::string buffered_;
    std::string error_buffered_;
};

// Lower-case hexadecimal text of bytes.
std::string to_hex(const void* data, std::size_t size);
template <class Bytes>
std::string to_hex(const Bytes& bytes) {
    return to_hex(std::data(bytes), std::size(bytes));
}

// The words of a line, split at white space.
std::vector<std::string> words_of(const std::string& line);

}  // namespace zvm::test
