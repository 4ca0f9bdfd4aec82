#include "base/secret.hpp"

#include <gtest/gtest.h>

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

TEST(SecretBytes, AppendAcrossGrowthKeepsEveryByte) {
    SecretBytes s;
    std::string expected;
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

}  // namespace
}  // namespace zvm::base
