/*
 * Pins down the byte format of a feature frame: a 16-byte id, a header varint, a payload length
 * varint, then exactly that many payload bytes. The varint tests come first because decode_exact
 * reports read_varint's errors for both numbers. They require a single encoding for each value,
 * which is what lets the frame tests demand that an accepted input re-encodes to the same bytes.
 * Failures are compared as error values and, in the tables, as displayed text too, so a changed
 * message also fails here.
 */
#include "zvm_p2p/zvmfeature_frame.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/bytes.hpp"

namespace zvm::p2p {
namespace {

using test::concat;
using test::hex_bytes;
using Bytes = std::vector<std::uint8_t>;

// A version-7 feature id (byte 6 is 0x7c).
const Bytes V7_ID = hex_bytes("01890a5d ac96 7c4b bcce b302099a8057");

P2PError protocol(std::string_view text) {
    return P2PError::protocol(FixedText::from_static(text));
}

TEST(ReadVarint, Table) {
    // A row with a value expects success and checks used, the position after the read; a row
    // without one expects error and ignores used.
    struct Row {
        const char* bytes;
        std::optional<std::uint64_t> value;  // or the error below
        std::string_view error = {};
        std::size_t used = 0;
    };
    // Seven bits per byte, lowest group first: in 8001 the first byte gives 0 and asks for more,
    // and the second gives 1 << 7 = 128. Nine bytes cover 63 bits, so the tenth may add only bit
    // 63: 01 is accepted, while 02 would need bit 64.
    const Row rows[] = {
        {"00", 0, {}, 1},
        {"01", 1, {}, 1},
        {"7f", 127, {}, 1},
        {"8001", 128, {}, 2},
        {"ff7f", 16383, {}, 2},
        {"808001", 16384, {}, 3},
        {"ffffffffffffffff7f", (1ULL << 63) - 1, {}, 9},
        {"80808080808080808001", 1ULL << 63, {}, 10},
        {"ffffffffffffffffff01", UINT64_MAX, {}, 10},
        {"7f ff", 127, {}, 1},  // stops at the first byte without the top bit
        {"", std::nullopt, TEXT_TRUNCATED_VARINT},
        {"80", std::nullopt, TEXT_TRUNCATED_VARINT},
        {"ff", std::nullopt, TEXT_TRUNCATED_VARINT},
        {"ffffffffffffffffff", std::nullopt, TEXT_TRUNCATED_VARINT},  // nine continuation bytes
        {"ffffffffffffffffff02", std::nullopt, TEXT_VARINT_OVERFLOW},
        {"ffffffffffffffffff80", std::nullopt, TEXT_VARINT_OVERFLOW},  // the tenth byte is taken whole
        {"ffffffffffffffffff81", std::nullopt, TEXT_VARINT_OVERFLOW},
        {"80808080808080808002", std::nullopt, TEXT_VARINT_OVERFLOW},
        {"8000", std::nullopt, TEXT_NON_CANONICAL_VARINT},
        {"ff00", std::nullopt, TEXT_NON_CANONICAL_VARINT},
        {"818000", std::nullopt, TEXT_NON_CANONICAL_VARINT},
        {"ffffffffffffffffff00", std::nullopt, TEXT_NON_CANONICAL_VARINT},  // 2^63 - 1 in ten bytes
        {"80808080808080808000", std::nullopt, TEXT_NON_CANONICAL_VARINT},  // 0 in ten bytes
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.bytes);
        const Bytes input = hex_bytes(row.bytes);
        std::size_t position = 0;
        const auto r = read_varint(input, position);
        if (row.value) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, *row.value);
            EXPECT_EQ(position, row.used);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), protocol(row.error));
            EXPECT_EQ(r.error().to_string(), std::string(DISPLAY_PROTOCOL) + std::string(row.error));
            EXPECT_EQ(position, 0u);  // unchanged on failure
        }
    }
}

TEST(ReadVarint, PositionAtOrPastTheEndIsTruncated) {
    const Bytes input = hex_bytes("0102");
    // SIZE_MAX catches a bounds check written as position + 1, which would wrap to 0 and appear to
    // be inside the input.
    for (std::size_t start : {std::size_t{2}, std::size_t{3}, SIZE_MAX}) {
        std::size_t position = start;
        EXPECT_EQ(read_varint(input, position).error(), protocol(TEXT_TRUNCATED_VARINT));
        EXPECT_EQ(position, start);
    }
    // Starting inside the input reads the 02 and moves the position on by one, not to a count
    // measured from the start.
    std::size_t position = 1;
    EXPECT_EQ(read_varint(input, position), 2u);
    EXPECT_EQ(position, 2u);
}

TEST(ReadVarint, EveryTwoByteInputAgreesWithTheShortestEncoder) {
    // A reference check over all 65536 two-byte inputs: read_varint accepts exactly the bytes that
    // write_varint produces for the value read.
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            const Bytes input{static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b)};
            std::size_t position = 0;
            const auto r = read_varint(input, position);
            if (!r) {
                // Two continuation bytes run out of input; a continuation followed by 00 is too long.
                ASSERT_TRUE(a & 0x80) << a << " " << b;
                ASSERT_EQ(r.error(),
                          protocol((b & 0x80) ? TEXT_TRUNCATED_VARINT : TEXT_NON_CANONICAL_VARINT));
                ASSERT_TRUE((b & 0x80) || b == 0) << a << " " << b;
                continue;
            }
            // When a is below 0x80 the value ends after one byte and b is left unread, so the
            // encoding is compared with only the first position bytes of the input.
            Bytes encoded;
            write_varint(encoded, *r);
            ASSERT_EQ(encoded.size(), position);
            ASSERT_TRUE(std::equal(encoded.begin(), encoded.end(), input.begin()));
        }
    }
}

TEST(WriteVarint, RoundTripsAtEveryLengthBoundary) {
    std::vector<std::uint64_t> values = {0, UINT64_MAX};
    // Lengths change at multiples of seven bits, for example 127 takes one byte and 128 takes two;
    // taking both sides of each power of two covers all those steps.
    for (unsigned bits = 1; bits < 64; ++bits) {
        values.push_back((1ULL << bits) - 1);
        values.push_back(1ULL << bits);
    }
    // The fixed seed repeats the same values on each run. Shifting by 0 to 63 bits spreads them
    // over short and long encodings, where unshifted 64-bit numbers would nearly all need nine or
    // ten bytes.
    std::mt19937_64 random(7);
    for (int i = 0; i < 1000; ++i) values.push_back(random() >> (random() % 64));
    for (const std::uint64_t v : values) {
        Bytes out;
        write_varint(out, v);
        EXPECT_EQ(out.size(), varint_size(v)) << v;
        std::size_t position = 0;
        EXPECT_EQ(read_varint(out, position), v);
        EXPECT_EQ(position, out.size());
    }
    EXPECT_EQ(varint_size(0), 1u);
    EXPECT_EQ(varint_size(127), 1u);
    EXPECT_EQ(varint_size(128), 2u);
    EXPECT_EQ(varint_size(UINT64_MAX), 10u);
}

TEST(ZvmFeatureFrame, DecodeTable) {
    struct Row {
        std::string name;
        Bytes input;
        std::optional<P2PError> error;
    };
    Bytes v4_id = V7_ID;
    // The high half of byte 6 holds the version, so 0x4A turns the id into version 4.
    v4_id[6] = 0x4A;
    Bytes v7_other_variant = V7_ID;
    v7_other_variant[8] = 0x00;
    // The rows also fix the order of checks: a bare version 4 id reports the id, not the missing
    // varint. In the overflow rows e5 carries 101 = 128 - 27 in its low seven bits and the later
    // bytes fill the rest with ones, giving 2^64 - 27. Added to position 27 that wraps to 0,
    // whereas e4 gives one less and ends at 2^64 - 1, which fits but does not match the input's
    // size.
    const std::vector<Row> rows = {
        {"empty", {}, protocol(TEXT_TRUNCATED_FEATURE_ID)},
        {"15 bytes", Bytes(V7_ID.begin(), V7_ID.end() - 1), protocol(TEXT_TRUNCATED_FEATURE_ID)},
        {"id alone", V7_ID, protocol(TEXT_TRUNCATED_VARINT)},
        {"id 00", concat(V7_ID, hex_bytes("00")), protocol(TEXT_TRUNCATED_VARINT)},
        {"id 00 00", concat(V7_ID, hex_bytes("00 00")), std::nullopt},
        {"variant bits unchecked", concat(v7_other_variant, hex_bytes("00 00")), std::nullopt},
        {"version 4", concat(v4_id, hex_bytes("00 00")), P2PError::invalid_feature_id()},
        {"version 4 before any varint", v4_id, P2PError::invalid_feature_id()},
        {"length 80 00", concat(V7_ID, hex_bytes("00 8000")), protocol(TEXT_NON_CANONICAL_VARINT)},
        {"header 80 00", concat(V7_ID, hex_bytes("8000 00")), protocol(TEXT_NON_CANONICAL_VARINT)},
        {"header overflow", concat(V7_ID, hex_bytes("ffffffffffffffffff02 00")),
         protocol(TEXT_VARINT_OVERFLOW)},
        {"length 2^64-1", concat(V7_ID, hex_bytes("00 ffffffffffffffffff01")),
         protocol(TEXT_PAYLOAD_LENGTH_OVERFLOW)},
        // After a one-byte header and a ten-byte length the position is 27.
        {"length 2^64-27 ends at 2^64", concat(V7_ID, hex_bytes("00 e5ffffffffffffffff01")),
         protocol(TEXT_PAYLOAD_LENGTH_OVERFLOW)},
        {"length 2^64-28 ends at 2^64-1", concat(V7_ID, hex_bytes("00 e4ffffffffffffffff01")),
         protocol(TEXT_PAYLOAD_LENGTH_MISMATCH)},
        {"one byte more than declared", concat(V7_ID, hex_bytes("05 02 aabb cc")),
         protocol(TEXT_PAYLOAD_LENGTH_MISMATCH)},
        {"one byte less than declared", concat(V7_ID, hex_bytes("05 02 aa")),
         protocol(TEXT_PAYLOAD_LENGTH_MISMATCH)},
        {"exact", concat(V7_ID, hex_bytes("05 02 aabb")), std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto r = ZvmFeatureFrame::decode_exact(row.input);
        if (row.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *row.error);
            EXPECT_EQ(r.error().to_string(), row.error->to_string());
        } else {
            ASSERT_TRUE(r) << r.error();
            // Holds for all accepted rows because an overlong varint is refused; accepting 8000
            // for 0 would re-encode as the shorter 00.
            EXPECT_EQ(r->encode(), row.input);
        }
    }
    // The display forms of the failures that do not go through read_varint.
    EXPECT_EQ(ZvmFeatureFrame::decode_exact({}).error().to_string(),
              std::string(DISPLAY_PROTOCOL) + std::string(TEXT_TRUNCATED_FEATURE_ID));
    EXPECT_EQ(ZvmFeatureFrame::decode_exact(concat(v4_id, hex_bytes("0000"))).error().to_string(),
              DISPLAY_INVALID_FEATURE_ID);
}

TEST(ZvmFeatureFrame, FieldsOfADecodedFrame) {
    // The header ac02 is 0x2c + (2 << 7) = 44 + 256 = 300.
    const auto r = ZvmFeatureFrame::decode_exact(concat(V7_ID, hex_bytes("ac02 03 010203")));
    ASSERT_TRUE(r);
    EXPECT_TRUE(std::equal(V7_ID.begin(), V7_ID.end(), r->feature_id.begin()));
    EXPECT_EQ(r->header_value, 300u);
    EXPECT_EQ(r->payload, hex_bytes("010203"));
}

TEST(ZvmFeatureFrame, OneMebibyteCap) {
    // The largest frame: 16-byte id, header 00, a 3-byte length, then the payload.
    const std::size_t payload = MAX_FEATURE_FRAME_SIZE - UUID_SIZE - 1 - 3;
    // The header value keeps its default, which must encode in one byte for the size sum above to
    // hold.
    ZvmFeatureFrame frame;
    std::copy(V7_ID.begin(), V7_ID.end(), frame.feature_id.begin());
    frame.payload.assign(payload, 0x5C);
    Bytes encoded = frame.encode();
    ASSERT_EQ(encoded.size(), MAX_FEATURE_FRAME_SIZE);
    const auto decoded = ZvmFeatureFrame::decode_exact(encoded);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, frame);

    // One byte more fails whatever the content, before anything else is looked at.
    encoded.push_back(0);
    EXPECT_EQ(ZvmFeatureFrame::decode_exact(encoded).error(), P2PError::message_too_large());
    EXPECT_EQ(ZvmFeatureFrame::decode_exact(encoded).error().to_string(), DISPLAY_MESSAGE_TOO_LARGE);
    // With all bytes 0xFF the id's version and the header varint would be wrong too, so this error
    // shows that the size is tested first.
    const Bytes junk(MAX_FEATURE_FRAME_SIZE + 1, 0xFF);
    EXPECT_EQ(ZvmFeatureFrame::decode_exact(junk).error(), P2PError::message_too_large());
}

TEST(ZvmFeatureFrame, EveryTruncationOfAValidFrameFails) {
    // The frame is 16 + 10 + 2 + 128 = 156 bytes. Cuts below 16 break the id, 16 to 27 leave a
    // varint missing or unfinished, and 28 to 155 leave fewer than the 128 declared payload bytes.
    const Bytes valid = concat(concat(V7_ID, hex_bytes("ffffffffffffffffff01 8001")), Bytes(128, 0x11));
    ASSERT_TRUE(ZvmFeatureFrame::decode_exact(valid));
    for (std::size_t cut = 0; cut < valid.size(); ++cut) {
        EXPECT_FALSE(ZvmFeatureFrame::decode_exact(std::span(valid).first(cut))) << cut;
    }
}

}  // namespace
}  // namespace zvm::p2p
