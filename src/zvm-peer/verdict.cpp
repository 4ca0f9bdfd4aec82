/*
 * Waits for the Connector's verdicts on deliveries by following its log. A watch opens the log and
 * notes its size and identity, then await polls it, pairing a delivery's line with the line right
 * after it, until enough deliveries have landed, one has not, or time runs out. The read offset,
 * the unfinished last line and the pairing flag live in the watch, so they carry over from one
 * poll to the next.
 */
#include "zvm-peer/verdict.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/line_log.hpp"
#include "base/record_read.hpp"
#include "zvm_install/installer/connector_log.hpp"

namespace zvm::peer {
namespace {

namespace fs = std::filesystem;
using base::fail;
using base::Result;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kPollInterval{5};

}  // namespace

std::string verdict_timed_out(const fs::path& log, const std::string& root, std::uint32_t wait_ms) {
    return "no verdict in " + log.string() + " within " + std::to_string(wait_ms) +
           " ms: the Connector may have lost the datagrams or stopped; see zvm-peer status " + root;
}

Result<VerdictWatch> VerdictWatch::begin(const std::string& root) {
    fs::path path = install::connector_log_path(root);
    auto fd = TRY(base::open_record(path));
    struct stat st {};
    // Size, device and inode come from the open descriptor, so they describe the file being read
    // even if the path is renamed meanwhile.
    if (::fstat(fd.get(), &st) != 0) return base::fail_errno();
    return VerdictWatch(root, std::move(path), std::move(fd), st.st_size, st.st_dev, st.st_ino);
}

void VerdictWatch::read_to_end(std::vector<std::string>& lines) {
    char buffer[16 * 1024];
    for (;;) {
        const ssize_t n = ::pread(fd_.get(), buffer, sizeof buffer, offset_);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        offset_ += n;
        partial_.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1) {
            lines.emplace_back(partial_, start, end - start);
        }
        // Keeps the unfinished tail for the next read: "ab\ncd" yields "ab" and leaves "cd", and a
        // later "e\n" completes "cde".
        partial_.erase(0, start);
    }
}

void VerdictWatch::read_new_lines(std::vector<std::string>& lines) {
    read_to_end(lines);
    // Moved aside (the Connector's log was full): what it held is read; the fresh file follows.
    struct stat there {};
    // If the path is missing for a moment between the move and the new file, the old descriptor
    // stays in use and the next poll looks again.
    if (::lstat(path_.c_str(), &there) != 0 || (there.st_dev == device_ && there.st_ino == inode_)) return;
    auto fresh = base::open_record(path_);
    struct stat st {};
    if (!fresh || ::fstat(fresh->get(), &st) != 0) return;
    fd_ = std::move(*fresh);
    offset_ = 0;
    device_ = st.st_dev;
    inode_ = st.st_ino;
    // An unfinished line of the old file must not be joined to the first line of the new one.
    partial_.clear();
    read_to_end(lines);
}

Result<install::DeliveryVerdict> VerdictWatch::await(std::string_view delivery_line, std::uint64_t count,
                                                     std::uint32_t wait_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    std::uint64_t landed = 0;
    std::vector<std::string> lines;
    for (;;) {
        lines.clear();
        read_new_lines(lines);
        for (const std::string& line : lines) {
            const std::string_view text = base::without_timestamp(line);
            // The line after a match is taken as its verdict whatever it says. The flag is a
            // member because that line may only arrive in a later poll.
            if (delivery_seen_) {
                delivery_seen_ = false;
                install::DeliveryVerdict verdict = install::verdict_of(text);
                if (!verdict.landed) return verdict;
                // With a count of 3, the first two landed verdicts only advance the tally and the
                // third is returned; one that did not land ends the wait at once.
                if (++landed == count) return verdict;
                continue;
            }
            delivery_seen_ = text == delivery_line;
        }
        // Checked after reading, so even a wait of 0 ms looks at the log once.
        if (Clock::now() >= deadline) return fail(verdict_timed_out(path_, root_, wait_ms));
        std::this_thread::sleep_for(kPollInterval);
    }
}

}  // namespace zvm::peer
