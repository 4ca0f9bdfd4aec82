// A log of lines in one file, FOLDER/NAME, held within kLineLogLimit bytes by rotation, the file
// before it kept as FOLDER/NAME.1. Every line is
//
//   2026-12-18T05:30:00Z TEXT
//
// (the time in UTC, to the second, a space, the text), and a group of lines is written with one
// write(2) at the end of the file (O_APPEND), so lines from one process never interleave and a reader
// sees whole lines grow at the end.
//
// A log begins (begin_log_file) by moving an existing NAME to NAME.1 (replacing the older one) and
// making a fresh, empty NAME. A group of lines that would take NAME past the limit rotates the same
// way first and goes at the top of the fresh file, after the log's continuation line (if it has
// one), so NAME never holds more than the limit and NAME.1 holds what came just before it. A fresh
// file is created new under a name nobody can predict (O_CREAT|O_EXCL|O_NOFOLLOW, 0600 set
// explicitly), then renamed into place: a link or a hard link that someone planted at NAME is
// replaced, never written through. A rotation moves NAME only while it is still the file the log
// writes (same device and inode, the name not followed); when it is not, or when the folder refuses
// the new file, lines past the limit are dropped whole instead.
//
// Nothing is flushed to stable storage: a line is worth less than an fsync on every landing.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/os_error.hpp"
#include "base/result.hpp"

namespace zvm::base {

inline constexpr std::size_t kLineLogLimit = 64 * 1024;
inline constexpr std::string_view kPreviousLogSuffix = ".1";

// "YYYY-MM-DDTHH:MM:SSZ" (RFC 3339, UTC, whole seconds).
[[nodiscard]] std::string utc_timestamp(std::chrono::system_clock::time_point when);
// Whether `text` starts with such a timestamp followed by a space.
[[nodiscard]] bool starts_with_timestamp(std::string_view text) noexcept;
// The length of "YYYY-MM-DDTHH:MM:SSZ ".
inline constexpr std::size_t kTimestampPrefixSize = 21;
// A line's text after its timestamp and space; the line as it is when it has none.
[[nodiscard]] std::string_view without_timestamp(std::string_view line) noexcept;

// FOLDER/NAME moved to FOLDER/NAME.1 when it is a regular file (a link or anything else there is
// left to be replaced), then a fresh empty FOLDER/NAME (0600), open for appending.
// Errors: the operating system's text; kRandomGenerationFailed.
[[nodiscard]] Result<UniqueFd> begin_log_file(const std::filesystem::path& folder, std::string_view name);

class LineLog {
public:
    // A new log: begin_log_file, owned by the log. Errors: those of begin_log_file.
    [[nodiscard]] static Result<LineLog> begin(const std::filesystem::path& folder, std::string_view name);

    // A log on descriptors this process already has open on one file (its standard error, say):
    // lines are written to the first; after a rotation the fresh file is put in place of each
    // (dup2), so that anything else that writes to them follows. The log rotates only once
    // allow_rotation names its file.
    [[nodiscard]] static LineLog adopt(std::vector<int> descriptors);

    LineLog(LineLog&&) noexcept = default;
    LineLog& operator=(LineLog&&) noexcept = default;

    // Lets the log rotate as FOLDER/NAME (see above).
    void allow_rotation(std::filesystem::path folder, std::string name);

    // The line written first into each file a rotation begins; none by default.
    void set_continuation(std::string text) { continuation_ = std::move(text); }

    // Writes each text as one line, stamped with the time now. The texts must be single lines
    // (base::single_line). A failed write is dropped: a log never stops its owner.
    void write(std::span<const std::string_view> texts) { write(texts, std::chrono::system_clock::now()); }
    void write(std::string_view text) { write(std::span(&text, 1)); }
    // The same, stamped with `when`.
    void write(std::span<const std::string_view> texts, std::chrono::system_clock::time_point when);

private:
    LineLog(UniqueFd owned, std::vector<int> descriptors)
        : owned_(std::move(owned)), descriptors_(std::move(descriptors)) {}
    [[nodiscard]] int fd() const noexcept { return descriptors_.front(); }
    // Moves the log's file to NAME.1 and puts a fresh one in its place. False when it cannot.
    [[nodiscard]] bool rotate();

    UniqueFd owned_;                // the descriptor when the log opened the file itself
    std::vector<int> descriptors_;  // where lines go (the first) and where a fresh file is put
    std::optional<std::filesystem::path> folder_;
    std::string name_;
    std::optional<std::string> continuation_;
};

}  // namespace zvm::base
