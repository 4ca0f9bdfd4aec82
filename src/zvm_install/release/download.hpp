// Downloads from the release site, each one bounded: a body larger than the caller's limit is
// refused with the caller's text as soon as the server announces its length, or else as soon as
// the bytes received pass the limit, so a server cannot make remake hold or write more than that.
// Each is also bounded in time: it must finish within download_deadline of its limit and pace,
// the time the largest body it may send takes at the pace's minimum rate, plus the pace's allowance
// for connecting and the first answer. A server that sends just fast enough to keep a connection
// alive (a byte a second) cannot hold remake for longer.
//
// One GET per call (redirects followed, HTTPS only; progress on standard error when it is a
// terminal). Errors common to both: kDownloadFailedPrefix + the client's description ("URL: status
// code N" for a status of 400 or above); kDownloadHttpPrefix + the status for any other status
// outside 200-299; download_too_slow(url, deadline) when the deadline passes.
#pragma once

#include <chrono>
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

// How slowly a download may arrive: `allowance` for connecting, TLS and the server's first answer,
// and then at least `min_bytes_per_second` of the body's limit.
struct DownloadPace {
    std::chrono::milliseconds allowance;
    std::uint64_t min_bytes_per_second;
};

// The release site's: 30 s and 256 KiB a second (2 Mbit/s), which gives a manifest of 64 KiB 30.25 s and
// an archive of 512 MiB 2078 s (35 minutes); a release of a few megabytes still arrives over a link
// a hundred times slower.
inline constexpr DownloadPace kReleaseSitePace{std::chrono::seconds(30), std::uint64_t{256} << 10};

// allowance + max_bytes / min_bytes_per_second, rounded up to whole milliseconds (at most what the
// type holds).
[[nodiscard]] std::chrono::milliseconds download_deadline(std::uint64_t max_bytes, DownloadPace pace);

// "N s" for a whole number of seconds, else "N ms": how the release tools write a time limit.
[[nodiscard]] std::string duration_text(std::chrono::milliseconds duration);

// "download did not finish within {duration_text(deadline)}: {url}".
[[nodiscard]] std::string download_too_slow(std::string_view url, std::chrono::milliseconds deadline);

// The whole body, held in memory. Errors: the common ones; `too_large` for a body of more than
// `max_bytes`.
[[nodiscard]] base::Result<base::SecretBytes> http_get_bytes(const std::string& url, std::uint64_t max_bytes,
                                                             std::string_view too_large,
                                                             DownloadPace pace = kReleaseSitePace);

// Streams the body into a new file at `path` (0600, opened without following a link there; an
// entry already at that name is replaced) and hashes it while it arrives; returns its SHA-256 as
// lower-case hex. The file is not flushed to stable storage: it is a download to be unpacked at
// once, and a crash means downloading again. On any failure the file is removed.
// Errors: the common ones; `too_large` for a body of more than `max_bytes`; the operating system's
// text for creating or writing the file.
[[nodiscard]] base::Result<std::string> http_get_file(const std::string& url,
                                                      const std::filesystem::path& path,
                                                      std::uint64_t max_bytes, std::string_view too_large,
                                                      DownloadPace pace = kReleaseSitePace);

}  // namespace zvm::install
