/*
 * Appends timestamped lines to a file and swaps in a fresh one when a group would pass the size
 * limit. A log either owns its file, through begin, or borrows descriptors that are already open,
 * through adopt. Each write builds the whole group in memory, asks fstat for the current size, and
 * calls rotate only when the group does not fit. Both begin_log_file and rotate get the new file
 * from fresh_file.
 */
#include "base/line_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/temporary_file.hpp"

namespace zvm::base {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kLogMode = 0600;

// Inode numbers are unique only within one file system, so the device must match too.
bool same_file(const struct stat& a, const struct stat& b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A new empty file at folder/name, made under a name nobody can predict and renamed over whatever
// lies at folder/name.
Result<UniqueFd> fresh_file(const fs::path& folder, std::string_view name) {
    // The temporary name lies in the same folder, so the rename below stays within one file system
    // and replaces the target in one step.
    const fs::path fresh = folder / TRY(unpredictable_name("." + std::string(name), ""));
    UniqueFd fd = TRY(sys_open(fresh.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW, kLogMode));
    // The mode given to open is reduced by the process's umask; fchmod sets it exactly, before the
    // file gets its final name.
    if (auto made = sys_fchmod(fd.get(), kLogMode);
        !made || ::rename(fresh.c_str(), (folder / name).c_str()) != 0) {
        // The error text is built before unlink, which may overwrite errno.
        Result<UniqueFd> error = made ? fail_errno() : std::unexpected(made.error());
        ::unlink(fresh.c_str());
        return error;
    }
    return fd;
}

fs::path previous_of(const fs::path& folder, std::string_view name) {
    return folder / (std::string(name) + std::string(kPreviousLogSuffix));
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        // Whatever is left of the block is given up without a report.
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool is_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

}  // namespace

std::string utc_timestamp(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[32];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(text, n);
}

bool starts_with_timestamp(std::string_view text) noexcept {
    // YYYY-MM-DDTHH:MM:SSZ and a space; D marks a digit.
    constexpr std::string_view form = "DDDD-DD-DDTDD:DD:DDZ ";
    if (text.size() < form.size()) return false;
    for (std::size_t i = 0; i < form.size(); ++i) {
        // Only the shape is checked, not the ranges: a month of 99 passes.
        if (form[i] == 'D' ? !is_digit(text[i]) : text[i] != form[i]) return false;
    }
    return true;
}

std::string_view without_timestamp(std::string_view line) noexcept {
    if (starts_with_timestamp(line)) line.remove_prefix(kTimestampPrefixSize);
    return line;
}

Result<UniqueFd> begin_log_file(const fs::path& folder, std::string_view name) {
    const fs::path current = folder / name;
    struct stat st {};
    // lstat looks at the name itself, so a link is not moved aside; fresh_file's rename replaces
    // it.
    if (::lstat(current.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::rename(current.c_str(), previous_of(folder, name).c_str()) != 0) {
        return fail_errno();
    }
    return fresh_file(folder, name);
}

Result<LineLog> LineLog::begin(const fs::path& folder, std::string_view name) {
    UniqueFd fd = TRY(begin_log_file(folder, name));
    // Read the number before the move below, which leaves fd holding -1.
    const int descriptor = fd.get();
    LineLog log(std::move(fd), {descriptor});
    log.allow_rotation(folder, std::string(name));
    return log;
}

LineLog LineLog::adopt(std::vector<int> descriptors) {
    return LineLog(UniqueFd(), std::move(descriptors));
}

void LineLog::allow_rotation(fs::path folder, std::string name) {
    folder_ = std::move(folder);
    name_ = std::move(name);
}

void LineLog::write(std::span<const std::string_view> texts, std::chrono::system_clock::time_point when) {
    // fd() takes the front of descriptors_, so an empty list must stop here.
    if (descriptors_.empty() || texts.empty()) return;
    const std::string stamp = utc_timestamp(when);
    std::string block;
    for (const std::string_view text : texts) {
        block.append(stamp).push_back(' ');
        block.append(text).push_back('\n');
    }
    struct stat st {};
    if (::fstat(fd(), &st) != 0) return;
    // A block may fill the file exactly: with 65500 bytes present, 36 more reach 65536 and are
    // written, while 37 call for a rotation.
    if (static_cast<std::uint64_t>(st.st_size) + block.size() > kLineLogLimit) {
        std::string first;
        if (continuation_) first.append(stamp).append(" ").append(*continuation_).append("\n");
        // The size is tested before rotate, so a group too big even for an empty file is dropped
        // without displacing the current one.
        if (first.size() + block.size() > kLineLogLimit || !rotate()) return;
        block.insert(0, first);
    }
    write_all(fd(), block);
}

bool LineLog::rotate() {
    if (!folder_) return false;
    const fs::path current = *folder_ / name_;
    struct stat ours {};
    struct stat there {};
    if (::fstat(fd(), &ours) != 0 || ::lstat(current.c_str(), &there) != 0 || !same_file(ours, there)) {
        return false;
    }
    if (::rename(current.c_str(), previous_of(*folder_, name_).c_str()) != 0) return false;
    auto fresh = fresh_file(*folder_, name_);
    if (!fresh) return false;
    // An owned log takes over the new descriptor, and the assignment closes the old one. The
    // number may differ, so descriptors_ is rebuilt.
    if (owned_.valid()) {
        owned_ = std::move(*fresh);
        descriptors_ = {owned_.get()};
        return true;
    }
    // Borrowed numbers stay the same and now refer to the new file; fresh closes its own
    // descriptor on return, and the duplicates keep the file open.
    for (const int descriptor : descriptors_) {
        while (::dup2(fresh->get(), descriptor) < 0 && errno == EINTR) {
        }
    }
    return true;
}

}  // namespace zvm::base
