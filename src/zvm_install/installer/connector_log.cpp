#include "zvm_install/installer/connector_log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/record_read.hpp"
#include "base/single_line.hpp"
#include "base/utf8.hpp"
#include "zvm_install/foundation/paths.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;

// The line as one line of text: invalid UTF-8 replaced, control bytes and the backslash as \xNN, so
// that nothing the file holds can act on the terminal that shows it.
std::string printable(std::string_view line) {
    return base::single_line(utf8_lossy(line));
}

// The last kConnectorLogLimit bytes of connector.log (the whole file, as the Connector keeps it);
// none when it cannot be read as a regular file.
std::optional<std::string> log_tail(const fs::path& install_root) {
    const auto fd = base::open_record(connector_log_path(install_root));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t from = size > kConnectorLogLimit ? size - kConnectorLogLimit : 0;
    std::string tail(static_cast<std::size_t>(size - from), '\0');
    std::size_t have = 0;
    while (have < tail.size()) {
        const ssize_t n =
            ::pread(fd->get(), tail.data() + have, tail.size() - have, static_cast<off_t>(from + have));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
    }
    tail.resize(have);
    return tail;
}

std::string_view timestamp_of(std::string_view line) {
    return line.substr(0, base::kTimestampPrefixSize - 1);
}

}  // namespace

fs::path connector_log_path(const fs::path& install_root) {
    return install_root / names::kConnectorLog;
}

fs::path previous_connector_log_path(const fs::path& install_root) {
    return install_root / (std::string(names::kConnectorLog) + std::string(base::kPreviousLogSuffix));
}

Result<UniqueFd> begin_connector_log(const fs::path& install_root) {
    return base::begin_log_file(install_root, names::kConnectorLog);
}

std::optional<std::string> connector_log_last_line(const fs::path& install_root) {
    const auto tail = log_tail(install_root);
    if (!tail) return std::nullopt;
    std::string_view text(*tail);
    for (;;) {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
        if (text.empty()) return std::nullopt;
        const std::size_t newline = text.rfind('\n');
        const std::string_view line = newline == std::string_view::npos ? text : text.substr(newline + 1);
        text = newline == std::string_view::npos ? std::string_view() : text.substr(0, newline);
        // The Connector's own status lines (its start lines among them) say nothing about an end.
        if (base::starts_with_timestamp(line) &&
            !base::without_timestamp(line).starts_with(kConnectorErrorPrefix))
            continue;
        return printable(base::without_timestamp(line));
    }
}

ConnectorLogSummary summarize_connector_log(const fs::path& install_root) {
    ConnectorLogSummary summary;
    const auto tail = log_tail(install_root);
    if (!tail) return summary;
    const std::string_view text(*tail);
    const std::string continued = std::string(kLogContinuedKey) + "=";
    bool first = true;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || !base::starts_with_timestamp(line)) {
            first = false;
            continue;
        }
        const std::string_view body = base::without_timestamp(line);
        if (first) {
            // A log begins with its start line, or after a rotation with the start time it carries.
            if (body == kConnectorStartLine) summary.started = std::string(timestamp_of(line));
            if (body.starts_with(continued)) summary.started = printable(body.substr(continued.size()));
            first = false;
        }
        if (body.starts_with(kConnectorErrorPrefix)) summary.last_error = printable(line);
    }
    return summary;
}

}  // namespace zvm::install
