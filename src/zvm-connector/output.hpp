// What the Connector prints: key=value status lines on standard output and error lines on standard
// error, each written whole and flushed at once, so a parent reading a pipe sees every line as it
// happens. Texts reach these lines from peers (identifiers quoted in errors): they pass through
// base::single_line, so one call is always exactly one line and a peer cannot forge another. When
// standard error is a regular file (connector.log, where the installer points it) an error line
// that would take the file past 64 KiB is dropped.
#pragma once

#include <string_view>

namespace zvm::connector {

// Every error line starts with this.
inline constexpr std::string_view kErrorPrefix = "zvm-connector: ";

// "KEY=VALUE" on standard output.
void print_status(std::string_view key, std::string_view value);
// A ready-made line on standard output.
void print_line(std::string_view line);
// "zvm-connector: TEXT" on standard error.
void print_error(std::string_view text);
// "zvm-connector: CONTEXT: TEXT" on standard error.
void print_error(std::string_view context, std::string_view text);

}  // namespace zvm::connector
