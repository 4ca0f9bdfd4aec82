// Reading back a record the product keeps on disk (a manifest, a receipt, a key list, an endpoint
// record), where another process may have put a link, a FIFO or a device in its place.
//
// The file is opened without following a final link and without waiting (a FIFO with no writer
// would block the open for ever), must be a regular file, and is read up to a limit, so that a link
// to /dev/zero or a huge file cannot exhaust memory. Callers treat every error as they treat a
// damaged record.
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/os_error.hpp"
#include "base/result.hpp"

namespace zvm::base {

// The limit for records: far above any record this system writes.
inline constexpr std::size_t kRecordSizeLimit = std::size_t{1} << 20;

inline constexpr std::string_view kNotRegularFile = "not a regular file";

// "file is larger than LIMIT bytes".
[[nodiscard]] std::string file_too_large_text(std::size_t limit);

// Opens `path` for reading, or with `access` O_RDWR for reading and writing in place:
// O_NOFOLLOW|O_NONBLOCK, then the descriptor must be a regular file.
// Errors: the operating system's text ("Too many levels of symbolic links" for a link, "No such file
// or directory", ...); kNotRegularFile for a folder, FIFO, socket or device.
[[nodiscard]] Result<UniqueFd> open_record(const std::filesystem::path& path, int access = O_RDONLY);

// The whole record at `path`, opened as open_record does, at most `limit` bytes.
// Errors: as open_record; the read's text; file_too_large_text(limit) for a longer file.
[[nodiscard]] Result<std::string> read_record(const std::filesystem::path& path,
                                              std::size_t limit = kRecordSizeLimit);

}  // namespace zvm::base
