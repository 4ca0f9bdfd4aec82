/*
 * Pins the exact text of the frame and stream delivery lines, and how verdict_of turns the line
 * that follows into a landed flag and a refusal text.
 */
#include "zvm_install/delivery/delivery_report.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zvm::install {
namespace {

TEST(DeliveryReport, DeliveryLinesNameWhatWasSentAsOneLine) {
    EXPECT_EQ(frame_delivery_line("01a0b0d4-97d6-7083-bd74-ab53fb6f92a0", "ab12"),
              "frame=01a0b0d4-97d6-7083-bd74-ab53fb6f92a0 ab12");
    // The backslash is itself escaped, as \x5c, so the four typed characters \x0a come out as
    // \x5cx0a, while a real newline comes out as \x0a.
    EXPECT_EQ(stream_delivery_line("f", "b", "d"), "stream=f b d");
    // A peer's identifiers cannot end the line or pass for an escape.
    EXPECT_EQ(stream_delivery_line("f\nzvm-connector: x", "b\\x0a", "d\x1b"),
              "stream=f\\x0azvm-connector: x b\\x5cx0a d\\x1b");
}

TEST(DeliveryReport, TheLineAfterTellsLandedOrTheRefusalText) {
    struct Row {
        std::string line;
        bool landed;
        std::string refusal;
    };
    // A refusal loses "zvm-connector: " and then one context word, feature, blob or stream; later
    // colons stay, so "Wire format error: y" survives whole. Landed rows expect an empty refusal.
    const std::vector<Row> rows = {
        {"feature_pack_stored=01a0b0d4-97d6-7083-bd74-ab53fb6f92a0", true, ""},
        {"feature_admitted=maps", true, ""},
        {"blob_received=01a0b0d4-97dc-74a1-8e12-6c5f90b4d2e8", true, ""},
        {"zvm-connector: feature: feature pack could not be parsed", false,
         "feature pack could not be parsed"},
        {"zvm-connector: blob: unexpected blob_id for geonames index: x", false,
         "unexpected blob_id for geonames index: x"},
        {"zvm-connector: stream: Wire format error: y", false, "Wire format error: y"},
        // Another context word stays part of the text.
        {"zvm-connector: recv: IO error: z", false, "recv: IO error: z"},
    };
    for (const Row& row : rows) {
        const DeliveryVerdict verdict = verdict_of(row.line);
        // EXPECT lets the remaining rows run after a mismatch, so the streamed line tells which
        // row failed.
        EXPECT_EQ(verdict.landed, row.landed) << row.line;
        EXPECT_EQ(verdict.refusal, row.refusal) << row.line;
    }
}

}  // namespace
}  // namespace zvm::install
