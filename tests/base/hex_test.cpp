/*
 * Checks hex encoding of bytes and the value of single hex digits, the latter for every possible
 * char.
 */
#include "base/hex.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zvm::base {
namespace {

TEST(Hex, EncodesLowerCaseHighNibbleFirst) {
    const std::vector<std::uint8_t> bytes{0x00, 0x0a, 0xff, 0x10, 0xab};
    // 0x0a must keep its leading zero, and 0x10 would read "01" with the nibbles swapped.
    EXPECT_EQ(hex_encode(bytes), "000aff10ab");
    EXPECT_EQ(hex_encode({}), "");
}

TEST(Hex, DigitValuesCoverBothCasesAndNothingElse) {
    for (int c = 0; c < 256; ++c) {
        const char ch = static_cast<char>(c);
        // 0xFF marks a non-digit; real values stop at 15.
        std::uint8_t expected = 0xFF;
        if (ch >= '0' && ch <= '9') expected = static_cast<std::uint8_t>(ch - '0');
        if (ch >= 'a' && ch <= 'f') expected = static_cast<std::uint8_t>(ch - 'a' + 10);
        if (ch >= 'A' && ch <= 'F') expected = static_cast<std::uint8_t>(ch - 'A' + 10);
        EXPECT_EQ(hex_digit_value(ch), expected) << c;
    }
}

}  // namespace
}  // namespace zvm::base
