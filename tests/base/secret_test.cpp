/*
 * Checks two holders of secret bytes, one growable and one of fixed size, and an equality test on
 * byte ranges. A holder that is moved from must end up empty or zeroed, and appended bytes must
 * survive growth. The equality test is checked for its answers only, over many lengths, offsets
 * and one-bit differences; nothing here measures its timing.
 */
#include "base/secret.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace zvm::base {
namespace {

TEST(SecretBytes, MovedFromIsEmptyAndTargetHoldsBytes) {
    SecretBytes a;
    a.append(std::string_view("key material"));
    SecretBytes b = std::move(a);
    EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the contract under test
    EXPECT_EQ(b.expose_text(), "key material");
}

TEST(SecretBytes, ConstructorsGiveTheirSizeAndBytes) {
    const std::vector<std::uint8_t> bytes{9, 8, 7, 6, 5};
    EXPECT_EQ(SecretBytes().size(), 0u);
    EXPECT_TRUE(std::ranges::equal(SecretBytes(4).expose(), std::vector<std::uint8_t>(4, 0)));
    EXPECT_TRUE(std::ranges::equal(SecretBytes(bytes).expose(), bytes));
    EXPECT_TRUE(SecretBytes(std::span<const std::uint8_t>()).empty());
    for (const std::size_t size : {0u, 1u, 1400u}) {
        SecretBytes unset(size, SecretBytes::for_overwrite);
        ASSERT_EQ(unset.size(), size);
        // The content is filled before it is first read; until then only the size is checked. The
        // append must then leave these bytes in front of its own.
        std::ranges::fill(unset.expose_mut(), std::uint8_t{0xA5});
        unset.append(bytes);
        EXPECT_EQ(unset.size(), size + bytes.size());
        EXPECT_TRUE(std::ranges::equal(unset.expose().last(bytes.size()), bytes));
        EXPECT_TRUE(
            std::ranges::all_of(unset.expose().first(size), [](std::uint8_t b) { return b == 0xA5; }));
    }
}

TEST(SecretBytes, AppendAcrossGrowthKeepsEveryByte) {
    SecretBytes s;
    std::string expected;
    // Single-byte appends take the buffer through every length from 1 to 200, and the cycling
    // letters make a lost or shifted byte visible.
    for (int i = 0; i < 200; ++i) {
        const char c = static_cast<char>('a' + i % 26);
        s.append(std::string_view(&c, 1));
        expected.push_back(c);
    }
    EXPECT_EQ(s.expose_text(), expected);
}

TEST(SecretArray, EqualityAndMoveWipesSource) {
    std::array<std::uint8_t, 32> raw{};
    raw.fill(7);
    Key32 a{std::span<const std::uint8_t, 32>(raw)};
    // Cloned before the move, so b still holds the bytes to compare c with once a is wiped.
    Key32 b = a.clone();
    EXPECT_TRUE(a == b);
    Key32 c = std::move(a);
    EXPECT_TRUE(c == b);
    std::array<std::uint8_t, 32> zeros{};
    EXPECT_EQ(0, std::memcmp(a.expose().data(), zeros.data(), 32));  // NOLINT(bugprone-use-after-move)
}

TEST(ConstantTimeEqual, SizesAndContents) {
    const std::vector<std::uint8_t> x{1, 2, 3}, y{1, 2, 3}, z{1, 2, 4}, w{1, 2};
    EXPECT_TRUE(constant_time_equal(x, y));
    EXPECT_FALSE(constant_time_equal(x, z));
    EXPECT_FALSE(constant_time_equal(x, w));
    EXPECT_TRUE(constant_time_equal({}, {}));
}

// Sizes around the eight-byte steps, a one-bit difference at every position (words and tail),
// at unaligned starts too.
TEST(ConstantTimeEqual, DifferenceAtEveryPosition) {
    std::vector<std::uint8_t> base(48), other(48);
    // 37 is odd, so the 48 values are all different modulo 256 and a read at a wrong place cannot
    // go unnoticed.
    for (std::size_t i = 0; i < base.size(); ++i) base[i] = static_cast<std::uint8_t>(i * 37 + 1);
    for (const std::size_t offset : {0, 1, 3}) {
        // At offset 0 the sizes reach 41, five eight-byte steps and a tail of one; at offset 3
        // they reach 38, four steps and a tail of six.
        for (std::size_t size = 0; size + offset <= 41; ++size) {
            const std::span<const std::uint8_t> a(base.data() + offset, size);
            other = base;
            EXPECT_TRUE(constant_time_equal(a, std::span<const std::uint8_t>(other.data() + offset, size)));
            for (std::size_t at = 0; at < size; ++at) {
                for (const std::uint8_t bit : {0x01, 0x80}) {
                    // Restored each time, so exactly one bit differs.
                    other = base;
                    other[offset + at] ^= bit;
                    EXPECT_FALSE(
                        constant_time_equal(a, std::span<const std::uint8_t>(other.data() + offset, size)))
                        << "size " << size << " offset " << offset << " at " << at;
                }
            }
        }
    }
}

}  // namespace
}  // namespace zvm::base
