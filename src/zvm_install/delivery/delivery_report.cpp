/*
 * Text helpers for both ends of connector.log: two builders make the delivery line a sender
 * searches for, and verdict_of classifies the line that follows it; they share no state.
 */
#include "zvm_install/delivery/delivery_report.hpp"

#include "base/single_line.hpp"

namespace zvm::install {
namespace {

constexpr std::string_view kErrorPrefix = "zvm-connector: ";
// The contexts of the serving loop's refusals.
constexpr std::string_view kContexts[] = {"feature: ", "blob: ", "stream: "};

}  // namespace

std::string frame_delivery_line(std::string_view feature_id, std::string_view payload_sha256) {
    std::string line(kFrameDeliveryKey);
    line.push_back('=');
    base::append_single_line(line, feature_id);
    line.push_back(' ');
    base::append_single_line(line, payload_sha256);
    return line;
}

std::string stream_delivery_line(std::string_view feature_id, std::string_view blob_id,
                                 std::string_view sha256) {
    std::string line(kStreamDeliveryKey);
    line.push_back('=');
    base::append_single_line(line, feature_id);
    line.push_back(' ');
    base::append_single_line(line, blob_id);
    line.push_back(' ');
    base::append_single_line(line, sha256);
    return line;
}

// Success is inferred from the missing error prefix alone, so any other text, even an empty line,
// counts as landed.
DeliveryVerdict verdict_of(std::string_view line_after) {
    if (!line_after.starts_with(kErrorPrefix)) return {.landed = true, .refusal = {}};
    line_after.remove_prefix(kErrorPrefix.size());
    for (const std::string_view context : kContexts) {
        if (line_after.starts_with(context)) {
            line_after.remove_prefix(context.size());
            // At most one context is cut: "zvm-connector: blob: stream: x" gives "stream: x",
            // while going on would strip that word from the error text too.
            break;
        }
    }
    return {.landed = false, .refusal = std::string(line_after)};
}

}  // namespace zvm::install
