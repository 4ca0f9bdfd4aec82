// How the Connector names a delivery in its output, so that the sender can find the verdict on it in
// connector.log. Right before the lines that report what became of a feature frame or a completed
// file stream, the Connector prints one delivery line, in the same write:
//
//   frame=<feature id> <SHA-256 of the frame's payload>
//   stream=<feature id> <blob id> <sha256>            (the announcement's values)
//
// followed by the verdict: the status lines of a success ("feature_pack_stored=...",
// "feature_admitted=...", or "blob_received=", "blob_sha256=", "feature_id="), or the refusal's error
// line ("zvm-connector: feature: TEXT", "zvm-connector: blob: TEXT", or "zvm-connector: stream: TEXT"
// for a stream its receiver refused once it was announced).
//
// The values are those the peer sent (single_line'd as every printed text): a sender builds the
// same line from what it sent and compares whole lines. A frame carries no blob id. Two deliveries
// with the same identifiers and the same bytes cannot be told apart, whoever sent them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zvm::install {

inline constexpr std::string_view kFrameDeliveryKey = "frame";
inline constexpr std::string_view kStreamDeliveryKey = "stream";

// "frame=<feature id> <payload sha256>".
[[nodiscard]] std::string frame_delivery_line(std::string_view feature_id, std::string_view payload_sha256);
// "stream=<feature id> <blob id> <sha256>".
[[nodiscard]] std::string stream_delivery_line(std::string_view feature_id, std::string_view blob_id,
                                               std::string_view sha256);

// What the line after a delivery line says: landed, or refused with the Connector's error text (the
// text after "zvm-connector: " and the context word).
struct DeliveryVerdict {
    bool landed = false;
    std::string refusal;
};
[[nodiscard]] DeliveryVerdict verdict_of(std::string_view line_after);

}  // namespace zvm::install
