#include "base/single_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zvm::base {
namespace {

TEST(SingleLine, ControlBytesAndTheBackslashBecomeHexEscapes) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"", ""},
        {"0.1.0", "0.1.0"},
        {"a\nremake=done", "a\\x0aremake=done"},
        {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
        {"cr\rtab\tdel\x7f", "cr\\x0dtab\\x09del\\x7f"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        // A backslash in the text cannot pass for an escape.
        {"\\x0a", "\\x5cx0a"},
        // Everything else is kept: printable ASCII, and bytes above 0x7F (UTF-8) as they are.
        {" ~\"'", " ~\"'"},
        {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},
    };
    for (const auto& [text, expected] : rows) {
        EXPECT_EQ(single_line(text), expected) << testing::PrintToString(text);
        std::string out = "key=";
        append_single_line(out, text);
        EXPECT_EQ(out, "key=" + expected);
    }
}

}  // namespace
}  // namespace zvm::base
