// The command line of zvm-peer: which Connector to reach, who we are, how to pace, and one command.
//
//   zvm-peer --to ROOT|HOST:PORT [--participant UUID] [--window PACKETS] [--pause-us MICROSECONDS]
//            [--timeout-ms MILLISECONDS] [--attempts N] [--no-wait | --wait-ms MILLISECONDS] COMMAND
//     feature --feature-id UUID --payload FILE [--header-value N] [--repeat N]
//     stream --feature-id UUID --blob-id UUID [--blob-class CLASS] [--segment-size BYTES]
//            (FILE | --file-as NAME FILE)...
//     raw --channel N --payload FILE
//   zvm-peer status [ROOT]
//
// Options come before the command word, command options after it, in any order among themselves.
// "--help" or "-h" in the place of any option prints the usage on standard output and exits 0.
// A stream file is named in the stream by its path's last component unless --file-as names it; the
// name is sent as given, so a receiver's name checks can be exercised too.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace zvm::peer {

inline constexpr std::string_view kUsage =
    "usage: zvm-peer --to ROOT|HOST:PORT [--participant UUID] [--window PACKETS] [--pause-us MICROSECONDS]\n"
    "                [--timeout-ms MILLISECONDS] [--attempts N] [--no-wait | --wait-ms MILLISECONDS] "
    "COMMAND\n"
    "  feature --feature-id UUID --payload FILE [--header-value N] [--repeat N]\n"
    "  stream --feature-id UUID --blob-id UUID [--blob-class CLASS] [--segment-size BYTES]\n"
    "         (FILE | --file-as NAME FILE)...\n"
    "  raw --channel N --payload FILE\n"
    "       zvm-peer status [ROOT]\n"
    "\n"
    "With --to ROOT, zvm-peer waits (--wait-ms, default 10000) for the Connector's verdict in\n"
    "ROOT/connector.log and prints verdict=landed, or fails with \"refused: \" and the Connector's\n"
    "error; with HOST:PORT it prints verdict=unknown.\n"
    "status prints one block of key=value lines per participant of this HOME (or for ROOT), each\n"
    "block ended by an empty line: participant, root, connector (running|stopped), endpoint,\n"
    "answers (yes|no), started, last_error, admissions, blobs; then platform_service\n"
    "(running|stopped). It exits 0 when every Connector answers.\n";

// Printed before every error on standard error.
inline constexpr std::string_view kErrorPrefix = "zvm-peer: ";

inline constexpr std::string_view kMissingTo = "--to is required";
inline constexpr std::string_view kStatusCommand = "status";
inline constexpr std::string_view kMissingCommand = "a command is required: feature, stream or raw";
inline constexpr std::string_view kNoFiles = "stream needs at least one file";
inline constexpr std::string_view kAnnouncementTooLarge =
    "the stream announcement does not fit in one data packet";

// Defaults. Loopback delivers a datagram into the receiver's socket buffer during the send; the
// pause after every window lets a Connector that was not scheduled for a moment catch up before
// its buffer (about 90 full datagrams by default on Linux) overflows.
inline constexpr std::uint32_t kDefaultWindow = 64;
inline constexpr std::uint32_t kDefaultPauseUs = 200;
inline constexpr std::uint32_t kDefaultTimeoutMs = 1000;
inline constexpr std::uint32_t kDefaultAttempts = 3;
inline constexpr std::uint32_t kDefaultWaitMs = 10'000;
inline constexpr std::size_t kDefaultSegmentSize = 1 << 20;
inline constexpr std::string_view kDefaultBlobClass = "bytes";

// After every `window` data packets, sleep `pause_us` microseconds; a window of 0 sends unpaced.
struct Pacing {
    std::uint32_t window = kDefaultWindow;
    std::uint32_t pause_us = kDefaultPauseUs;
};

struct FeatureCommand {
    std::string feature_id;
    std::string payload_path;
    std::uint64_t header_value = 0;
    std::uint64_t repeat = 1;
};

struct StreamFile {
    std::string name;
    std::string path;
};

struct StreamCommand {
    std::string feature_id;
    std::string blob_id;
    std::string blob_class{kDefaultBlobClass};
    std::size_t segment_size = kDefaultSegmentSize;
    std::vector<StreamFile> files;
};

struct RawCommand {
    std::uint8_t channel = 0;
    std::string payload_path;
};

// zvm-peer status [ROOT] (status.hpp).
struct StatusCommand {
    std::optional<std::string> root;
};

struct PeerRequest {
    // "--help" (or "-h") where an option may stand: print the usage on standard output, exit 0.
    bool help = false;
    std::string to;
    std::optional<std::string> participant;
    Pacing pacing;
    std::uint32_t timeout_ms = kDefaultTimeoutMs;
    std::uint32_t attempts = kDefaultAttempts;
    // With --to ROOT: wait this long for the Connector's verdict (verdict.hpp); --no-wait: not at all.
    bool wait = true;
    std::uint32_t wait_ms = kDefaultWaitMs;
    // Set for `zvm-peer status`: nothing else of the request counts.
    std::optional<StatusCommand> status;
    std::variant<FeatureCommand, StreamCommand, RawCommand> command;
};

// The request the arguments (after the program name) describe; one asking for help is returned as
// soon as the help option is met, whatever else is missing. Errors name the offending argument:
// "unknown option OPTION", "OPTION needs a value", "OPTION must be a number from A to B",
// "OPTION is required", kMissingTo, kMissingCommand, kNoFiles.
[[nodiscard]] base::Result<PeerRequest> parse_command_line(std::span<const std::string_view> args);

}  // namespace zvm::peer
