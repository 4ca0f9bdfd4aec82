/*
 * Checks version 7 UUIDs and the parsing of UUID text. One test builds a value from given parts
 * and compares it with a published example; others take values from the live generator, in one
 * thread and in four, and require strict order or no duplicates. The parsing tests hold the
 * accepted spellings to one canonical text and the refused ones to one error.
 */
#include "base/uuid.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

namespace zvm::base {
namespace {

std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// RFC 9562 appendix A.6.
TEST(Uuid, V7LayoutMatchesTheRfcExample) {
    // The version and variant replace the top bits of two of these bytes: 0x0C becomes 0x7C,
    // giving 7cc3, and 0x18 becomes 0x98, giving 98c4. The others appear unchanged.
    const std::array<std::uint8_t, 10> random = {0x0C, 0xC3, 0x18, 0xC4, 0xDC, 0x0C, 0x0C, 0x07, 0x39, 0x8F};
    const Uuid id = Uuid::v7_from_parts(0x017F22E279B0, random);
    EXPECT_EQ(id.to_string(), "017f22e2-79b0-7cc3-98c4-dc0c0c07398f");
    EXPECT_EQ(id.version(), 7u);
    EXPECT_EQ(id.timestamp_ms(), 0x017F22E279B0u);
}

TEST(Uuid, NowV7CarriesTheTimeVersionAndVariant) {
    const std::uint64_t before = now_ms();
    const Uuid id = *Uuid::now_v7();
    const std::uint64_t after = now_ms();
    EXPECT_EQ(id.version(), 7u);
    EXPECT_EQ(id.bytes()[8] >> 6, 0b10u);
    EXPECT_GE(id.timestamp_ms(), before);
    EXPECT_LE(id.timestamp_ms(), after + 1);  // +1: a counter that ran out borrows the next millisecond
}

TEST(Uuid, ValuesMadeOneAfterAnotherSortInCreationOrder) {
    // Many per millisecond, so the in-millisecond counter and its overflow are both exercised.
    std::vector<std::string> texts;
    for (int i = 0; i < 20000; ++i) texts.push_back(Uuid::now_v7()->to_string());
    // Texts of one length and letter case sort as their bytes do, so this checks the values' order
    // too; being strict, it also rejects duplicates.
    for (std::size_t i = 1; i < texts.size(); ++i) ASSERT_LT(texts[i - 1], texts[i]) << i;
}

TEST(Uuid, ThreadsNeverShareAValue) {
    std::vector<std::vector<Uuid>> made(4);
    std::vector<std::thread> threads;
    for (auto& list : made) {
        // Each thread fills its own list, and the outer vector does not grow while they run, so
        // the generator is what the threads share.
        threads.emplace_back([&list] {
            for (int i = 0; i < 2000; ++i) list.push_back(*Uuid::now_v7());
        });
    }
    for (auto& t : threads) t.join();
    std::set<Uuid> all;
    for (const auto& list : made) all.insert(list.begin(), list.end());
    // 4 * 2000 values; the set drops duplicates, so a single shared value would leave 7999.
    EXPECT_EQ(all.size(), 8000u);
}

TEST(Uuid, ParsesEveryStandardFormToOneCanonicalText) {
    const std::string_view canonical = "017f22e2-79b0-7cc3-98c4-dc0c0c07398f";
    for (std::string_view text : {
             "017f22e2-79b0-7cc3-98c4-dc0c0c07398f",
             "017F22E2-79B0-7CC3-98C4-DC0C0C07398F",
             "017f22e279b07cc398c4dc0c0c07398f",
             "017F22E279b07cc398C4DC0C0C07398F",
             "{017f22e2-79b0-7cc3-98c4-dc0c0c07398f}",
             "urn:uuid:017f22e2-79b0-7cc3-98c4-dc0c0c07398f",
             "URN:UUID:017F22E2-79B0-7CC3-98C4-DC0C0C07398F",
         }) {
        auto id = Uuid::parse(text);
        ASSERT_TRUE(id) << text;
        EXPECT_EQ(id->to_string(), canonical) << text;
        EXPECT_EQ(id->version(), 7u);
    }
    EXPECT_EQ(Uuid::parse("00000000-0000-0000-0000-000000000000")->to_string(), Uuid().to_string());
    // Parsing does not insist on version 7: the third group starts with 1 here.
    EXPECT_EQ(Uuid::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8")->version(), 1u);
}

TEST(Uuid, RejectsMalformedText) {
    // Braces and the urn prefix go with the hyphenated form only, so 32 bare digits inside them
    // are refused. The last row has 36 characters but 37 bytes.
    for (std::string_view text : {
             "",
             "017f22e2-79b0-7cc3-98c4-dc0c0c07398",    // short
             "017f22e2-79b0-7cc3-98c4-dc0c0c07398f0",  // long
             "017f22e2_79b0-7cc3-98c4-dc0c0c07398f",   // wrong separator
             "017f22e2-79b07-cc3-98c4-dc0c0c07398f",   // hyphen misplaced
             "017f22e2-79b0-7cc3-98c4-dc0c0c07398g",   // non-hex
             "017f22e279b07cc398c4dc0c0c07398 ",
             "{017f22e2-79b0-7cc3-98c4-dc0c0c07398f",
             "(017f22e2-79b0-7cc3-98c4-dc0c0c07398f)",
             "urn:uid:017f22e2-79b0-7cc3-98c4-dc0c0c07398f",
             "urn:uuid:017f22e279b07cc398c4dc0c0c07398f",
             "{017f22e279b07cc398c4dc0c0c07398f}",
             " 017f22e2-79b0-7cc3-98c4-dc0c0c07398f",
             "017f22e2-79b0-7cc3-98c4-dc0c0c0\xc3\xa9"
             "398f",
         }) {
        auto id = Uuid::parse(text);
        ASSERT_FALSE(id) << text;
        EXPECT_EQ(id.error(), kInvalidUuid);
    }
}

}  // namespace
}  // namespace zvm::base
