#include "base/json_scan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace zvm::base::json_scan {
namespace {

std::size_t naive_stop(std::string_view text, std::size_t from) {
    for (std::size_t i = from; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\' || c < 0x20) return i;
    }
    return text.size();
}

// Every form of the search (thirty-two, sixteen, eight bytes, one byte at a time) must find every stop
// byte at every offset and never take a byte at or above 0x20 for one (0x7F and 0xFF included).
TEST(FindStringStop, FindsEveryStopByteAtEveryOffset) {
    const std::string stops = std::string("\"\\", 2) + std::string(1, '\0') + "\x01\x1f\n\t";
    const std::string fillers = "a\x20\x7f\x80\xff/";
    for (const char filler : fillers) {
        for (std::size_t length = 0; length <= 100; ++length) {
            const std::string plain(length, filler);
            for (const std::size_t from : {std::size_t{0}, std::size_t{3}}) {
                if (from > length) continue;
                EXPECT_EQ(detail::find_string_stop(plain, from), length);
                EXPECT_EQ(detail::find_string_stop_portable(plain, from), length);
            }
            for (std::size_t at = 0; at < length; ++at) {
                for (const char stop : stops) {
                    std::string text = plain;
                    text[at] = stop;
                    text += "\"";  // a second stop further on must not be found first
                    EXPECT_EQ(detail::find_string_stop(text, 0), naive_stop(text, 0));
                    EXPECT_EQ(detail::find_string_stop_portable(text, 0), naive_stop(text, 0));
                    EXPECT_EQ(detail::find_string_stop(text, at / 2), naive_stop(text, at / 2));
                }
            }
        }
    }
}

// Readers call the string reads without looking at the next token first: any other token must be
// refused before anything is written.
TEST(ScannerString, RefusesOtherTokensWithoutWriting) {
    for (const std::string_view text : {"", "  ", "1", " null", "{}", "[\"a\"]", "'a'", "true"}) {
        std::string_view raw = "kept";
        bool escaped = true;
        EXPECT_FALSE(Scanner(text).raw_string(raw, escaped)) << text;
        EXPECT_EQ(raw, "kept") << text;
        EXPECT_TRUE(escaped) << text;

        std::string appended = "kept";
        EXPECT_FALSE(Scanner(text).string_to(appended)) << text;
        EXPECT_EQ(appended, "kept") << text;

        std::string replaced = "old";
        EXPECT_FALSE(Scanner(text).string(replaced)) << text;
    }
}

// string replaces, string_to appends; both decode escapes and take leading white space.
TEST(ScannerString, ReplacesOrAppendsTheDecodedValue) {
    struct Case {
        std::string_view text;
        std::string_view value;
    };
    const Case cases[] = {
        {R"("plain")", "plain"},
        {R"( "a\"b\u00e9\n")", "a\"b\xc3\xa9\n"},
        {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
        {R"("")", ""},
    };
    for (const Case& c : cases) {
        std::string replaced = "old";
        Scanner first(c.text);
        ASSERT_TRUE(first.string(replaced)) << c.text;
        EXPECT_EQ(replaced, c.value) << c.text;
        EXPECT_TRUE(first.at_end()) << c.text;

        std::string appended = "old";
        ASSERT_TRUE(Scanner(c.text).string_to(appended)) << c.text;
        EXPECT_EQ(appended, "old" + std::string(c.value)) << c.text;
    }
}

// skip_value takes nesting up to 256 levels in all, counting the containers it sits in, and refuses
// deeper text however deep, without exhausting any stack.
TEST(ScannerSkipValue, NestingIsCappedAt256LevelsInAll) {
    const auto arrays = [](std::size_t levels) {
        return std::string(levels, '[') + std::string(levels, ']');
    };
    const struct {
        std::size_t levels;
        std::size_t enclosing;
        bool accepted;
    } rows[] = {
        {256, 0, true}, {257, 0, false}, {255, 1, true}, {256, 1, false},
        {1, 255, true}, {1, 256, false}, {0, 256, true}, {200000, 0, false},
    };
    for (const auto& row : rows) {
        const std::string text = row.levels == 0 ? "1" : arrays(row.levels);
        Scanner scanner(text);
        EXPECT_EQ(scanner.skip_value(row.enclosing), row.accepted) << row.levels << " in " << row.enclosing;
    }
    // An empty container is a level too.
    Scanner empty_object("{\"a\":{}}");
    EXPECT_FALSE(empty_object.skip_value(255));
    const std::string objects = [] {
        std::string t;
        for (int i = 0; i < 256; ++i) t += "{\"k\":";
        t += "null";
        for (int i = 0; i < 256; ++i) t += "}";
        return t;
    }();
    Scanner deep_objects(objects);
    EXPECT_TRUE(deep_objects.skip_value(0));
    Scanner too_deep_objects(objects);
    EXPECT_FALSE(too_deep_objects.skip_value(1));
}

}  // namespace
}  // namespace zvm::base::json_scan
