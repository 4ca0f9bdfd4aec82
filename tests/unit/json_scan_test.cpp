#include "zvm_install/persist/json_scan.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zvm::install::json_scan {
namespace {

std::size_t naive_stop(std::string_view text, std::size_t from) {
    for (std::size_t i = from; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\' || c < 0x20) return i;
    }
    return text.size();
}

// Both forms of the search (sixteen bytes, eight bytes, one byte at a time) must find every stop
// byte at every offset and never take a byte at or above 0x20 for one (0x7F and 0xFF included).
TEST(FindStringStop, FindsEveryStopByteAtEveryOffset) {
    const std::string stops = std::string("\"\\", 2) + std::string(1, '\0') + "\x01\x1f\n\t";
    const std::string fillers = "a\x20\x7f\x80\xff/";
    for (const char filler : fillers) {
        for (std::size_t length = 0; length <= 40; ++length) {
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

}  // namespace
}  // namespace zvm::install::json_scan
