// What the Connector prints: key=value status lines on standard output and error lines on standard
// error, each written whole and flushed at once, so a parent reading a pipe sees every line as it
// happens. Texts reach these lines from peers (identifiers quoted in errors): they pass through
// base::single_line, so one call is always exactly one line and a peer cannot forge another.
//
// Standard error that is a regular file (connector.log, where the installer points both streams) is
// the Connector's log (base/line_log.hpp): every line written there carries the time in UTC before
// it, the log begins with the start lines (kConnectorStartLine, then "pid=N"), status lines go there
// too when standard output is the same file, and the file is held within 64 KiB: once the install
// root is known and the file is its connector.log, a full log moves to connector.log.1 and goes on
// in a fresh file that begins with "log_continued=<time of the start line>"; otherwise a line past
// the bound is dropped whole. A terminal or a pipe gets the lines as they are, without time stamps.
//
// A group of lines (print_lines) reaches the log in one write, so a reader never finds them split
// across a rotation. Delivery lines (delivery_report.hpp) go to the log only: they are there for a
// sender that looks for its verdict, and standard output keeps exactly its status lines.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "zvm_install/installer/connector_log.hpp"

namespace zvm::connector {

// Every error line starts with this ("zvm-connector: ").
inline constexpr std::string_view kErrorPrefix = install::kConnectorErrorPrefix;

// Looks at where standard output and standard error go and, for a log, writes its start lines.
// Called once, before anything is printed.
void begin_output();
// The install root is known: a log that is its connector.log may rotate from now on.
void log_rotates_in(const std::filesystem::path& install_root);

// "KEY=VALUE" on standard output.
void print_status(std::string_view key, std::string_view value);
// A ready-made line on standard output.
void print_line(std::string_view line);
// "zvm-connector: TEXT" on standard error.
void print_error(std::string_view text);
// "zvm-connector: CONTEXT: TEXT" on standard error.
void print_error(std::string_view context, std::string_view text);

// One line of a group: a status line (standard output), an error line (standard error) or a line for
// the log alone, its text already whole (status_text, error_text, log_text).
struct OutputLine {
    enum class Stream { status, error, log_only } stream;
    std::string text;
};
[[nodiscard]] OutputLine status_text(std::string_view key, std::string_view value);
[[nodiscard]] OutputLine line_text(std::string_view line);
// A line for the log that is one line already (a delivery line, whose values passed single_line).
[[nodiscard]] OutputLine log_text(std::string line);
[[nodiscard]] OutputLine error_text(std::string_view context, std::string_view text);
// Prints the lines in order; those bound for the log reach it in one write.
void print_lines(std::initializer_list<OutputLine> lines);

}  // namespace zvm::connector
