/*
 * Turns the argument list into a PeerRequest in one pass from left to right. One Arguments cursor
 * is shared by the top-level loop and the parser of the chosen command, so each continues where
 * the other stopped. The first error ends the parse through TRY, and a help option ends it early
 * with the request only partly filled, so help has to be looked at before any other field. Files
 * and addresses are not opened or checked here, only numbers and the presence of what is required.
 */
#include "zvm-peer/command_line.hpp"

#include <charconv>
#include <filesystem>
#include <limits>

#include "zvm_install/delivery/bootstrap_stream.hpp"

namespace zvm::peer {
namespace {

using base::fail;
using base::Result;

// Walks the arguments one by one.
class Arguments {
public:
    explicit Arguments(std::span<const std::string_view> args) : args_(args) {}

    [[nodiscard]] bool done() const noexcept { return next_ == args_.size(); }
    // Neither peek() nor take() checks the range: done() must have returned false just before.
    [[nodiscard]] std::string_view peek() const noexcept { return args_[next_]; }
    std::string_view take() noexcept { return args_[next_++]; }

    // The next argument is the value whatever it looks like: "--to --no-wait" sets the destination
    // to "--no-wait".
    Result<std::string> value_of(std::string_view option) {
        if (done()) return fail(std::string(option) + " needs a value");
        return std::string(take());
    }

    // Both bounds are inclusive. Parsing is done in 64 bits and the range is checked afterwards,
    // so 4294967296 for a 32-bit option is refused here instead of wrapping to 0 in the caller's
    // cast.
    Result<std::uint64_t> number_of(std::string_view option, std::uint64_t low, std::uint64_t high) {
        const std::string text = TRY(value_of(option));
        std::uint64_t value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        // from_chars stops at the first character that is not a digit, so "12x" yields 12 without
        // an error; comparing the end pointer refuses it. A sign or a leading space fails as well.
        if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < low ||
            value > high) {
            return fail(std::string(option) + " must be a number from " + std::to_string(low) + " to " +
                        std::to_string(high));
        }
        return value;
    }

private:
    std::span<const std::string_view> args_;
    std::size_t next_ = 0;
};

// The unexpected value converts to a Result of any type, so the parsers can return it directly.
std::unexpected<std::string> unknown(std::string_view option) {
    return fail("unknown option " + std::string(option));
}

std::unexpected<std::string> required(std::string_view option) {
    return fail(std::string(option) + " is required");
}

bool is_help(std::string_view option) noexcept {
    return option == "--help" || option == "-h";
}

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// help is the request's own flag. Once it is set the command comes back unfinished, ahead of the
// checks for required options.
Result<FeatureCommand> parse_feature(Arguments& a, bool& help) {
    FeatureCommand command;
    while (!a.done()) {
        const std::string_view option = a.take();
        if (is_help(option)) {
            help = true;
            return command;
        }
        if (option == "--feature-id") {
            command.feature_id = TRY(a.value_of(option));
        } else if (option == "--payload") {
            command.payload_path = TRY(a.value_of(option));
        } else if (option == "--header-value") {
            command.header_value = TRY(a.number_of(option, 0, kU64Max));
        } else if (option == "--repeat") {
            command.repeat = TRY(a.number_of(option, 1, kU64Max));
        } else {
            return unknown(option);
        }
    }
    // An empty string stands for "not given", so an explicit empty value gets the same error as a
    // missing option.
    if (command.feature_id.empty()) return required("--feature-id");
    if (command.payload_path.empty()) return required("--payload");
    return command;
}

Result<StreamCommand> parse_stream(Arguments& a, bool& help) {
    StreamCommand command;
    while (!a.done()) {
        const std::string_view argument = a.take();
        if (is_help(argument)) {
            help = true;
            return command;
        }
        if (argument == "--feature-id") {
            command.feature_id = TRY(a.value_of(argument));
        } else if (argument == "--blob-id") {
            command.blob_id = TRY(a.value_of(argument));
        } else if (argument == "--blob-class") {
            command.blob_class = TRY(a.value_of(argument));
        } else if (argument == "--segment-size") {
            // The lower bound of 1 matters beyond this parser: the sender divides the body size by
            // the segment size.
            command.segment_size = TRY(a.number_of(argument, 1, install::kMaxSegmentSize));
        } else if (argument == "--file-as") {
            // Takes two arguments, the name first and then the path; if either is missing, the
            // error names --file-as.
            StreamFile file;
            file.name = TRY(a.value_of(argument));
            file.path = TRY(a.value_of(argument));
            command.files.push_back(std::move(file));
        } else if (argument.starts_with("--")) {
            // Only a double dash marks an option here, so "-x" is taken as a file. A file whose
            // name begins with "--" can be given as "./--name".
            return unknown(argument);
        } else {
            const std::string path(argument);
            // "dir/a.bin" is sent as "a.bin". Files keep their order on the command line, and
            // repeated ones are kept.
            command.files.push_back({std::filesystem::path(path).filename().string(), path});
        }
    }
    if (command.feature_id.empty()) return required("--feature-id");
    if (command.blob_id.empty()) return required("--blob-id");
    if (command.files.empty()) return fail(std::string(kNoFiles));
    return command;
}

Result<RawCommand> parse_raw(Arguments& a, bool& help) {
    RawCommand command;
    // Channel 0 is valid and also the default, so the value itself cannot show whether the option
    // was given.
    bool channel_given = false;
    while (!a.done()) {
        const std::string_view option = a.take();
        if (is_help(option)) {
            help = true;
            return command;
        }
        if (option == "--channel") {
            command.channel = static_cast<std::uint8_t>(TRY(a.number_of(option, 0, 255)));
            channel_given = true;
        } else if (option == "--payload") {
            command.payload_path = TRY(a.value_of(option));
        } else {
            return unknown(option);
        }
    }
    if (!channel_given) return required("--channel");
    if (command.payload_path.empty()) return required("--payload");
    return command;
}

Result<StatusCommand> parse_status(Arguments& a, bool& help) {
    StatusCommand command;
    while (!a.done()) {
        const std::string_view argument = a.take();
        if (is_help(argument)) {
            help = true;
            return command;
        }
        // At most one root is accepted; in "status a b" the second one is reported as an unknown
        // option.
        if (argument.starts_with("--") || command.root) return unknown(argument);
        command.root = std::string(argument);
    }
    return command;
}

}  // namespace

Result<PeerRequest> parse_command_line(std::span<const std::string_view> args) {
    Arguments a(args);
    PeerRequest request;
    // status is recognised only as the very first argument. After "--to X" the same word reaches
    // the command check below and fails with kMissingCommand.
    if (!a.done() && a.peek() == kStatusCommand) {
        a.take();
        request.status = TRY(parse_status(a, request.help));
        return request;
    }
    // Stops at the first argument that is not an option, which must be the command word. "-h"
    // needs its own test because it has a single dash. An option given twice keeps its last value.
    while (!a.done() && (a.peek().starts_with("--") || is_help(a.peek()))) {
        const std::string_view option = a.take();
        if (is_help(option)) {
            request.help = true;
            return request;
        }
        if (option == "--to") {
            request.to = TRY(a.value_of(option));
        } else if (option == "--participant") {
            request.participant = TRY(a.value_of(option));
        } else if (option == "--window") {
            request.pacing.window = static_cast<std::uint32_t>(TRY(a.number_of(option, 0, kU32Max)));
        } else if (option == "--pause-us") {
            request.pacing.pause_us = static_cast<std::uint32_t>(TRY(a.number_of(option, 0, 1'000'000)));
        } else if (option == "--timeout-ms") {
            request.timeout_ms = static_cast<std::uint32_t>(TRY(a.number_of(option, 1, 600'000)));
        } else if (option == "--attempts") {
            request.attempts = static_cast<std::uint32_t>(TRY(a.number_of(option, 1, 1000)));
        } else if (option == "--no-wait") {
            request.wait = false;
        } else if (option == "--wait-ms") {
            request.wait_ms = static_cast<std::uint32_t>(TRY(a.number_of(option, 1, 600'000)));
        } else {
            return unknown(option);
        }
    }
    // A help option among the command's options counts even before the checks of what is missing.
    if (request.to.empty()) {
        // Scans the whole line, so "feature --help" without --to prints the usage instead of an
        // error. The scan does not tell options from values: a "-h" meant as a value counts too.
        for (std::size_t i = 0; i < args.size(); ++i) {
            if (is_help(args[i])) {
                request.help = true;
                return request;
            }
        }
        return fail(std::string(kMissingTo));
    }
    if (a.done()) return fail(std::string(kMissingCommand));
    const std::string_view word = a.take();
    if (word == "feature") {
        // The command's parser takes all remaining arguments and may set request.help, in which
        // case the stored command is incomplete.
        request.command = TRY(parse_feature(a, request.help));
    } else if (word == "stream") {
        request.command = TRY(parse_stream(a, request.help));
    } else if (word == "raw") {
        request.command = TRY(parse_raw(a, request.help));
    } else {
        return fail(std::string(kMissingCommand));
    }
    return request;
}

}  // namespace zvm::peer
