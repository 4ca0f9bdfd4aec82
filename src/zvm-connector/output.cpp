/*
 * Sends finished lines to the standard streams, or to the log that begin_output sets up when
 * standard error is a regular file. The builders, such as status_text and error_text, only make an
 * OutputLine; print_lines decides where it goes by asking to_log. That choice rests on one shared
 * Destinations, so begin_output must run before the first print, and before log_rotates_in, which
 * does nothing while there is no log.
 */
#include "zvm-connector/output.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/line_log.hpp"
#include "base/single_line.hpp"
#include "zvm_install/foundation/paths.hpp"
#include "zvm_install/installer/connector_log.hpp"

namespace zvm::connector {
namespace {

using base::append_single_line;

// Where the lines go: the log when standard error is a regular file, and for status lines too when
// standard output is that file. Set once by begin_output; the Connector prints from one thread.
struct Destinations {
    std::optional<base::LineLog> log;
    bool status_in_log = false;
};

Destinations& destinations() {
    static Destinations d;
    return d;
}

// An inode number is unique only within its device, so both must match.
bool same_file(const struct stat& a, const struct stat& b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void write_stream(std::FILE* stream, std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

// With a log, error and log-only lines go there; a status line does so only if standard output is
// the same file.
bool to_log(OutputLine::Stream stream) {
    const Destinations& d = destinations();
    return d.log && (stream != OutputLine::Stream::status || d.status_in_log);
}

void print(const OutputLine& line) {
    print_lines({line});
}

}  // namespace

void begin_output() {
    Destinations& d = destinations();
    struct stat error_output {};
    if (::fstat(STDERR_FILENO, &error_output) != 0 || !S_ISREG(error_output.st_mode)) return;
    std::vector<int> descriptors{STDERR_FILENO};
    struct stat standard_output {};
    if (::fstat(STDOUT_FILENO, &standard_output) == 0 && same_file(standard_output, error_output)) {
        descriptors.push_back(STDOUT_FILENO);
        d.status_in_log = true;
    }
    d.log = base::LineLog::adopt(std::move(descriptors));
    const auto now = std::chrono::system_clock::now();
    // Set before the first write, and from the same `now` as the start lines, so that
    // log_continued names their time.
    d.log->set_continuation(std::string(install::kLogContinuedKey) + "=" + base::utc_timestamp(now));
    const std::string pid = std::string(install::kConnectorPidKey) + "=" + std::to_string(::getpid());
    const std::string_view start[] = {install::kConnectorStartLine, pid};
    d.log->write(start, now);
}

void log_rotates_in(const std::filesystem::path& install_root) {
    if (auto& log = destinations().log)
        log->allow_rotation(install_root, std::string(install::names::kConnectorLog));
}

OutputLine status_text(std::string_view key, std::string_view value) {
    OutputLine line{OutputLine::Stream::status, {}};
    append_single_line(line.text, key);
    line.text.push_back('=');
    append_single_line(line.text, value);
    return line;
}

OutputLine line_text(std::string_view text) {
    OutputLine line{OutputLine::Stream::status, {}};
    append_single_line(line.text, text);
    return line;
}

OutputLine log_text(std::string line) {
    return OutputLine{OutputLine::Stream::log_only, std::move(line)};
}

OutputLine error_text(std::string_view context, std::string_view text) {
    OutputLine line{OutputLine::Stream::error, std::string(kErrorPrefix)};
    // An empty context leaves out its colon too: "recv" and "x" give "zvm-connector: recv: x", no
    // context gives "zvm-connector: x".
    if (!context.empty()) line.text.append(context).append(": ");
    append_single_line(line.text, text);
    return line;
}

// Stream lines go out inside the loop, log lines together after it. Take one log-only and three
// status lines: with both streams in the log, all four go in one write; with standard output a
// pipe, three go to the pipe first and then one to the log; without a log, the log-only line is
// dropped.
void print_lines(std::initializer_list<OutputLine> lines) {
    std::vector<std::string_view> logged;
    for (const OutputLine& line : lines) {
        if (to_log(line.stream)) {
            logged.push_back(line.text);
        } else if (line.stream != OutputLine::Stream::log_only) {
            write_stream(line.stream == OutputLine::Stream::error ? stderr : stdout, line.text);
        }
    }
    // Lines are collected only when to_log has found a log, so the optional holds one here.
    if (!logged.empty()) destinations().log->write(logged);
}

void print_status(std::string_view key, std::string_view value) {
    print(status_text(key, value));
}

void print_line(std::string_view text) {
    print(line_text(text));
}

void print_error(std::string_view text) {
    print(error_text({}, text));
}

void print_error(std::string_view context, std::string_view text) {
    print(error_text(context, text));
}

}  // namespace zvm::connector
