// Downloads from the release site, each one bounded: a body larger than the caller's limit is
// refused with the caller's text as soon as the server announces its length, or else as soon as
// the bytes received pass the limit, so a server cannot make remake hold or write more than that.
//
// One GET per call (redirects followed, HTTPS only; progress on standard error when it is a
// terminal). Errors common to both: kDownloadFailedPrefix + the client's description ("URL: status
// code N" for a status of 400 or above); kDownloadHttpPrefix + the status for any other status
// outside 200-299.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "zvm_install/groundwork.hpp"

namespace zvm::install {

inline constexpr std::string_view kDownloadFailedPrefix = "download failed: ";
inline constexpr std::string_view kDownloadHttpPrefix = "download HTTP ";

// The whole body, held in memory. Errors: the common ones; `too_large` for a body of more than
// `max_bytes`.
[[nodiscard]] base::Result<base::SecretBytes> http_get_bytes(const std::string& url, std::uint64_t max_bytes,
                                                             std::string_view too_large);

// Streams the body into a new file at `path` (0600, opened without following a link there; an
// entry already at that name is replaced) and hashes it while it arrives; returns its SHA-256 as
// lower-case hex. The file is not flushed to stable storage: it is a download to be unpacked at
// once, and a crash means downloading again. On any failure the file is removed.
// Errors: the common ones; `too_large` for a body of more than `max_bytes`; the operating system's
// text for creating or writing the file.
[[nodiscard]] base::Result<std::string> http_get_file(const std::string& url, const std::filesystem::path& path,
                                                      std::uint64_t max_bytes, std::string_view too_large);

}  // namespace zvm::install
