// Waiting for the Connector's verdict on a delivery, with --to ROOT: the Connector names each
// delivery in ROOT/connector.log right before the lines that tell what became of it
// (delivery_report.hpp), so zvm-peer notes where the log ends before it sends, builds the same
// delivery line from what it sent (feature id and payload digest for a frame; feature id, blob id
// and body digest for a stream) and reads what the Connector appends until that line and the line
// after it come, or the time runs out. A log that the Connector moves to connector.log.1 meanwhile
// is read to its end, then the fresh one from its start.
//
// Output: "verdict=landed" on standard output, exit 0; a refusal is the error
// "refused: " + the Connector's error text, exit 1; no verdict in time is verdict_timed_out, exit 1.
// With --to HOST:PORT there is no log to read, nor with a ROOT whose connector.log cannot be opened
// (a Connector started by hand, its output on a terminal), and a raw send names nothing the
// Connector reports: all three print "verdict=unknown". --no-wait prints no verdict at all.
//
// Two deliveries of the same bytes under the same identifiers cannot be told apart, whoever sent
// them: the first verdict on either counts.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/os_error.hpp"
#include "base/result.hpp"
#include "zvm_install/delivery/delivery_report.hpp"

namespace zvm::peer {

inline constexpr std::string_view kVerdictKey = "verdict";
inline constexpr std::string_view kVerdictLanded = "landed";
inline constexpr std::string_view kVerdictUnknown = "unknown";
inline constexpr std::string_view kRefusedPrefix = "refused: ";
inline constexpr std::uint32_t kDefaultVerdictWaitMs = 10'000;

// "no verdict in LOG within N ms: the Connector may have lost the datagrams or stopped; see
// zvm-peer status ROOT".
[[nodiscard]] std::string verdict_timed_out(const std::filesystem::path& log, const std::string& root,
                                            std::uint32_t wait_ms);
class VerdictWatch {
public:
    // Begins at the current end of ROOT/connector.log (opened without following a link, a regular
    // file). Errors: the operating system's text; kNotRegularFile.
    [[nodiscard]] static base::Result<VerdictWatch> begin(const std::string& root);

    // Waits up to `wait_ms` for `count` verdicts on deliveries named `delivery_line`: landed once all
    // have landed; the first refusal ends the wait. Errors: verdict_timed_out.
    [[nodiscard]] base::Result<install::DeliveryVerdict> await(std::string_view delivery_line,
                                                               std::uint64_t count, std::uint32_t wait_ms);

private:
    VerdictWatch(std::string root, std::filesystem::path path, base::UniqueFd fd, off_t offset, dev_t device,
                 ino_t inode)
        : root_(std::move(root)),
          path_(std::move(path)),
          fd_(std::move(fd)),
          offset_(offset),
          device_(device),
          inode_(inode) {}
    // The whole lines appended since the last call, in order; follows a rotation.
    void read_new_lines(std::vector<std::string>& lines);
    void read_to_end(std::vector<std::string>& lines);

    std::string root_;
    std::filesystem::path path_;
    base::UniqueFd fd_;
    off_t offset_;
    dev_t device_;
    ino_t inode_;
    std::string partial_;
    bool delivery_seen_ = false;  // the last line read was the delivery line
};

}  // namespace zvm::peer
