// connector.log in an install root: the standard error of the participant's Connector since its
// last start. A Connector's output is otherwise connected to nothing, and a Connector that ends at
// start-up (a damaged log, a store in use) says why only there.
//
// Each start replaces the file with a fresh empty one (0600) that becomes the Connector's standard
// error. The Connector itself lets it grow to at most kConnectorLogLimit bytes (zvm-connector's
// output). The installer quotes its last line when the Connector ends before publishing its
// endpoint.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "base/os_error.hpp"
#include "base/result.hpp"
#include "zvm_install/groundwork.hpp"

namespace zvm::install {

inline constexpr std::size_t kConnectorLogLimit = 64 * 1024;

// install root/connector.log.
[[nodiscard]] std::filesystem::path connector_log_path(const std::filesystem::path& install_root);

// A new empty connector.log (0600), open for writing. It is made under a name nobody can predict and
// renamed over the old one, so whatever lies at the name (a link, another file's hard link) is
// replaced, never written through. Errors: the operating system's text; "random generation failed".
[[nodiscard]] Result<base::UniqueFd> replace_connector_log(const std::filesystem::path& install_root);

// The last non-empty line of connector.log, control bytes and backslashes written as \xNN; none when
// the file is missing, empty, not a regular file (a link is not followed) or unreadable. At most
// kConnectorLogLimit bytes from its end are read.
[[nodiscard]] std::optional<std::string> connector_log_last_line(const std::filesystem::path& install_root);

}  // namespace zvm::install
