#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace zvm::base {
namespace {

TEST(Utf8, AcceptsWellFormedAndRejectsEveryMalformedShape) {
    const std::pair<std::string_view, bool> cases[] = {
        {"", true},
        {"plain ascii", true},
        {"\xc3\xa9t\xc3\xa9", true},  // été
        {"\xe2\x82\xac", true},       // U+20AC
        {"\xf0\x9f\x98\x80", true},   // U+1F600
        {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
        {"\xff", false},
        {"\x80", false},  // lone continuation byte
        {"\xc3", false},  // cut short
        {"\xe2\x82", false},
        {"\xc0\xaf", false},          // overlong '/'
        {"\xe0\x80\xaf", false},      // overlong
        {"\xf0\x80\x80\xaf", false},  // overlong
        {"\xed\xa0\x80", false},      // surrogate U+D800
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"\xf5\x80\x80\x80", false},
        {"ok\xc3(", false},  // bad continuation
    };
    for (const auto& [bytes, valid] : cases)
        EXPECT_EQ(is_valid_utf8(bytes), valid) << testing::PrintToString(bytes);
}

TEST(Utf8, FindsAMalformedByteAtEveryOffsetOfALongText) {
    // Long ASCII stretches are checked in words; a bad byte must be caught wherever it falls.
    for (std::size_t at = 0; at < 40; ++at) {
        std::string text(40, 'a');
        text[at] = '\xff';
        EXPECT_FALSE(is_valid_utf8(text)) << at;
        text[at] = '\xc3';  // a two-byte sequence cut short unless a continuation follows
        EXPECT_FALSE(is_valid_utf8(text)) << at;
        if (at + 1 < text.size()) {
            text[at + 1] = '\xa9';
            EXPECT_TRUE(is_valid_utf8(text)) << at;
        }
    }
}

}  // namespace
TEST(Utf8Lossy, KeepsWellFormedTextAndReplacesEachMaximalBadPart) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"plain /Application Support/", "plain /Application Support/"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong: two bad parts
        {"\xE2\x82", "\xEF\xBF\xBD"},              // cut short: one maximal part
        {"\xE2\x82"
         "x",
         "\xEF\xBF\xBD"
         "x"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // a surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
        {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(utf8_lossy(bytes), text) << testing::PrintToString(bytes);
        EXPECT_TRUE(is_valid_utf8(utf8_lossy(bytes)));
    }
}

}  // namespace zvm::base
