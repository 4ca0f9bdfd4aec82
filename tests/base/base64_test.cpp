/*
 * Checks Base64 encoding and decoding from several sides: published vectors, random round trips, a
 * slow reference encoder, and the exact error for each refused text. The reference encoder gives
 * the expected text for long inputs, and a bit-level edit of the source bytes gives the expected
 * result when one character of a text is changed. The refusal tests also fix which error wins when
 * a text or its buffer is wrong in more than one way, so reordering the decoder's checks can fail
 * them.
 */
#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

namespace zvm::base {
namespace {

// The view borrows the characters, which must outlive it; the length comes from the view, so a
// zero byte does not end it.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string text_of(const std::vector<std::uint8_t>& v) {
    return {v.begin(), v.end()};
}

// RFC 4648 section 10.
TEST(Base64, Rfc4648Vectors) {
    // Lengths 0 to 6 meet each padding case: one byte left over gives two '=', two give one, none
    // gives none.
    const std::pair<std::string_view, std::string_view> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(base64_encode(bytes_of(plain)), encoded);
        auto decoded = base64_decode(encoded);
        // Stops the test here on failure, since the next line dereferences the result.
        ASSERT_TRUE(decoded) << encoded << ": " << decoded.error();
        EXPECT_EQ(text_of(*decoded), plain);
    }
}

TEST(Base64, EveryByteValueAndLengthRoundTrips) {
    // The fixed seed gives the same bytes on every run, so a failing length can be reproduced.
    std::mt19937 rng(7);
    for (std::size_t len = 0; len < 300; ++len) {
        std::vector<std::uint8_t> bytes(len);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
        const std::string text = base64_encode(bytes);
        ASSERT_EQ(text.size(), base64_encoded_size(len));
        auto back = base64_decode(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(*back, bytes);
    }
    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
    // Random bytes need not include every value, so this input holds each one once; 256 is 85
    // groups of three and one byte over, so it also ends in padding.
    EXPECT_EQ(*base64_decode(base64_encode(all)), all);
}

// Long texts take the vector loops where the processor has them; every length, and every byte value
// at every position of a long text, must give what the plain definition gives.
std::string naive_encode(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t v = 0;
        // Bytes missing from the last group count as zero, which leaves the unused low bits of its
        // last character zero: "f" gives 0x660000.
        for (std::size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? bytes[i + k] : 0);
        // A group of n bytes yields n + 1 characters and then '='. For 0x660000 the first two
        // six-bit values are 25 and 32, so the text is "Zg==".
        for (std::size_t k = 0; k < 4; ++k)
            text.push_back(k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=');
    }
    return text;
}

TEST(Base64, LongTextsAgreeWithThePlainDefinition) {
    std::mt19937 rng(11);
    // Each length below 200 is tried, then every 37th (200, 237, 274 and so on), which varies the
    // remainder left after whole blocks.
    for (std::size_t len = 0; len < 1200; len += (len < 200 ? 1 : 37)) {
        std::vector<std::uint8_t> bytes(len);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
        const std::string text = base64_encode(bytes);
        ASSERT_EQ(text, naive_encode(bytes)) << len;
        auto back = base64_decode(text);
        ASSERT_TRUE(back) << len;
        EXPECT_EQ(*back, bytes) << len;
    }

    // 300 is a multiple of 3, so the text has 400 characters and no padding; any alphabet
    // character may then stand at any position without leaving stray bits.
    std::vector<std::uint8_t> bytes(300);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    const std::string text = naive_encode(bytes);
    const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // The step varies from 1 to 5, visiting 0, 1, 3, 7, 10, 11 and so on, which reaches all four
    // places within a group. The last group is left out because an '=' there could be valid
    // padding.
    for (std::size_t at = 0; at < text.size() - 4; at += 1 + at % 5) {
        for (int c = 0; c < 256; ++c) {
            std::string changed = text;
            changed[at] = static_cast<char>(c);
            const auto decoded = base64_decode(changed);
            // The index in the alphabet is the character's six-bit value, used below to build the
            // expected bytes.
            const std::size_t value = alphabet.find(static_cast<char>(c));
            if (value == std::string_view::npos) {
                ASSERT_FALSE(decoded) << at << " " << c;
                // An '=' this far from the end counts as misplaced padding, not as a character
                // outside the alphabet.
                EXPECT_EQ(decoded.error(), c == '=' ? kBase64BadPadding : kBase64BadCharacter)
                    << at << " " << c;
                continue;
            }
            ASSERT_TRUE(decoded) << at << " " << c;
            // The six bits of the changed character, in place.
            std::vector<std::uint8_t> expected = bytes;
            // Each character holds six bits, so character 1 covers bits 6 to 11: the last two of
            // byte 0 and the first four of byte 1.
            const std::size_t bit = at * 6;
            for (std::size_t k = 0; k < 6; ++k) {
                const std::size_t b = bit + k;
                const auto mask = static_cast<std::uint8_t>(0x80 >> (b % 8));
                // Bits go in highest first, matching the mask, which starts at the top bit of a
                // byte. Both branches are needed because the original bit may be set or clear.
                if ((value >> (5 - k)) & 1) {
                    expected[b / 8] |= mask;
                } else {
                    expected[b / 8] &= static_cast<std::uint8_t>(~mask);
                }
            }
            EXPECT_EQ(*decoded, expected) << at << " " << c;
        }
    }
}

TEST(Base64, RejectsEveryNonCanonicalForm) {
    // Some rows are wrong in two ways and fix the order of checks: the text with a newline in the
    // middle has nine characters, so its length is reported before the newline. The row with a
    // zero byte gives its length explicitly, as the literal would otherwise end at that byte.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"Zg", kBase64BadLength},   // padding left out
        {"Zg=", kBase64BadLength},  // padding cut short
        {"Zm9vY", kBase64BadLength},
        {"Zh==", kBase64BadPadding},  // 'h' leaves non-zero bits behind the one byte
        {"Zm9=", kBase64BadPadding},  // '9' leaves non-zero bits behind the two bytes
        {"Z===", kBase64BadPadding},
        {"====", kBase64BadPadding},
        {"Zg=a", kBase64BadPadding},  // padding before data
        {"Z=g=", kBase64BadPadding},
        {"Zg==Zm8=", kBase64BadPadding},    // padding in the middle
        {"Zm9v Zg=", kBase64BadCharacter},  // white space
        {" Zg=", kBase64BadCharacter},
        {"Zm9v\nZg==", kBase64BadLength},
        {"Zm9\n", kBase64BadCharacter},
        {"Zm-_", kBase64BadCharacter},  // URL-safe alphabet
        {"Zm9\xc3", kBase64BadCharacter},
        {std::string_view("Zm\0v", 4), kBase64BadCharacter},
    };
    for (const auto& [text, error] : cases) {
        auto decoded = base64_decode(text);
        ASSERT_FALSE(decoded) << "accepted: " << text;
        EXPECT_EQ(decoded.error(), error) << text;
    }
}

// A buffer of any other size than the text decodes to is refused before a byte is written; errors
// of the text's length and padding come first.
TEST(Base64, DecodeToRefusesABufferOfAnotherSize) {
    struct Case {
        std::string_view text;
        std::size_t buffer;
        std::string_view error;
    };
    const Case cases[] = {
        {"Zm9v", 2, kBase64SizeMismatch}, {"Zm9v", 4, kBase64SizeMismatch},
        {"Zg==", 0, kBase64SizeMismatch}, {"Zg==", 3, kBase64SizeMismatch},
        {"", 1, kBase64SizeMismatch},     {"Zm9vYmFy", 5, kBase64SizeMismatch},
        {"Zm9vY", 1, kBase64BadLength},   {"Z===", 3, kBase64BadPadding},
        {"Zm-_", 2, kBase64SizeMismatch},  // the size is judged before the characters
    };
    for (const Case& c : cases) {
        // Eight spare bytes follow the part handed to the decoder, so the comparison below catches
        // a write past its end as well as one inside it, even when the buffer is empty.
        std::vector<std::uint8_t> out(c.buffer + 8, 0xA5);
        auto decoded = base64_decode_to(c.text, std::span(out).first(c.buffer));
        ASSERT_FALSE(decoded) << c.text << " into " << c.buffer;
        EXPECT_EQ(decoded.error(), c.error) << c.text << " into " << c.buffer;
        EXPECT_EQ(out, std::vector<std::uint8_t>(c.buffer + 8, 0xA5)) << c.text << " into " << c.buffer;
    }
    std::array<std::uint8_t, 3> exact{};
    ASSERT_TRUE(base64_decode_to("Zm9v", exact));
    EXPECT_EQ(exact, (std::array<std::uint8_t, 3>{'f', 'o', 'o'}));
}

// Four characters stand for three bytes, less one for each '=' at the end: "AA==" gives 3 - 2 = 1,
// and sixteen characters without padding give 12.
TEST(Base64, DecodedSizeFollowsPadding) {
    EXPECT_EQ(*base64_decoded_size(""), 0u);
    EXPECT_EQ(*base64_decoded_size("AAAA"), 3u);
    EXPECT_EQ(*base64_decoded_size("AAA="), 2u);
    EXPECT_EQ(*base64_decoded_size("AA=="), 1u);
    EXPECT_EQ(*base64_decoded_size("AAAAAAAAAAAAAAAA"), 12u);
}

}  // namespace
}  // namespace zvm::base
