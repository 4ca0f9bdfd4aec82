#include "zvm_install/installer/connector_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <span>

#include "base/fileio.hpp"
#include "base/record_read.hpp"
#include "base/single_line.hpp"
#include "base/temporary_file.hpp"
#include "base/utf8.hpp"
#include "zvm_install/foundation/paths.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;

// The line as one line of text: invalid UTF-8 replaced, control bytes and the backslash as \xNN, so
// that nothing the file holds can act on the terminal that shows the installer's error.
std::string printable(std::string_view line) {
    return base::single_line(utf8_lossy(line));
}

}  // namespace

fs::path connector_log_path(const fs::path& install_root) {
    return install_root / names::kConnectorLog;
}

Result<UniqueFd> replace_connector_log(const fs::path& install_root) {
    const fs::path target = connector_log_path(install_root);
    const fs::path fresh =
        install_root / TRY(base::unpredictable_name("." + std::string(names::kConnectorLog), ""));
    UniqueFd fd = TRY(sys_open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, kPrivateFileMode));
    if (auto made = sys_fchmod(fd.get(), kPrivateFileMode);
        !made || ::rename(fresh.c_str(), target.c_str()) != 0) {
        Result<UniqueFd> error = made ? fail_errno() : std::unexpected(made.error());
        ::unlink(fresh.c_str());
        return error;
    }
    return fd;
}

std::optional<std::string> connector_log_last_line(const fs::path& install_root) {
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
    std::string_view text(tail.data(), have);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    const std::size_t newline = text.rfind('\n');
    if (newline != std::string_view::npos) text.remove_prefix(newline + 1);
    return printable(text);
}

}  // namespace zvm::install
