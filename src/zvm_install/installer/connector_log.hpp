// connector.log in an install root: the lines of the participant's Connector, each stamped with
// the time in UTC (base/line_log.hpp), and connector.log.1 beside it with the lines before them.
// A Connector's output is otherwise connected to nothing, and a Connector that ends at start-up (a
// damaged log, a store in use) says why only there.
//
// Each start moves the file to connector.log.1 and begins a fresh one (0600), which becomes the
// Connector's standard output and standard error. The Connector writes its start line first, then
// its status lines and error lines as they happen (zvm-connector's output), and keeps the file
// within kConnectorLogLimit bytes by moving it to connector.log.1 again when it is full, beginning
// the fresh file with a continuation line that carries the time of its start:
//
//   2026-12-18T05:30:00Z starting=connector
//   2026-12-18T05:30:00Z pid=4242
//   2026-12-18T05:30:00Z started=connector
//   ...
//   2026-12-18T09:00:00Z log_continued=2026-12-18T05:30:00Z        (first line after a rotation)
//
// The installer quotes the last line's text when the Connector ends before publishing its
// endpoint; `zvm-peer status` shows the start time and the last error line.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/line_log.hpp"
#include "base/os_error.hpp"
#include "base/result.hpp"
#include "zvm_install/groundwork.hpp"

namespace zvm::install {

inline constexpr std::size_t kConnectorLogLimit = base::kLineLogLimit;

// The first lines a Connector writes to its log, and the key of a continuation line.
inline constexpr std::string_view kConnectorStartLine = "starting=connector";
inline constexpr std::string_view kConnectorPidKey = "pid";
inline constexpr std::string_view kLogContinuedKey = "log_continued";
// Every error line of the Connector starts with this.
inline constexpr std::string_view kConnectorErrorPrefix = "zvm-connector: ";

// install root/connector.log.
[[nodiscard]] std::filesystem::path connector_log_path(const std::filesystem::path& install_root);
// install root/connector.log.1.
[[nodiscard]] std::filesystem::path previous_connector_log_path(const std::filesystem::path& install_root);

// Begins a fresh connector.log for a start (base::begin_log_file: the old one kept as
// connector.log.1), open for appending. Whatever lies at the name (a link, another file's hard link)
// is replaced, never written through. Errors: the operating system's text; "random generation
// failed".
[[nodiscard]] Result<UniqueFd> begin_connector_log(const std::filesystem::path& install_root);

// The text of the last non-empty line of connector.log that is not one of the Connector's stamped
// status lines: its last error line (after the time stamp), or what else ended up there (a crash
// report); control bytes and backslashes written as \xNN. None when there is no such line, or the
// file is missing, not a regular file (a link is not followed) or unreadable. At most
// kConnectorLogLimit bytes from its end are read.
[[nodiscard]] std::optional<std::string> connector_log_last_line(const std::filesystem::path& install_root);

// What connector.log tells about the Connector's current (or last) run.
struct ConnectorLogSummary {
    // The time stamp of its start line, or the start time its continuation line carries.
    std::optional<std::string> started;
    // The last error line, time stamp and all, as connector_log_last_line writes a line.
    std::optional<std::string> last_error;
};
// Reads the same bytes as connector_log_last_line; an unreadable log tells nothing.
[[nodiscard]] ConnectorLogSummary summarize_connector_log(const std::filesystem::path& install_root);

}  // namespace zvm::install
