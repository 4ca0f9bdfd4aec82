#include "base/single_line.hpp"

#include <cstdint>
#include <span>

#include "base/hex.hpp"

namespace zvm::base {

void append_single_line(std::string& out, std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<std::uint8_t>(c);
        // The backslash is escaped too, so that "\\x0a" in the text cannot pass for an escape.
        if (byte >= 0x20 && byte != 0x7F && c != '\\') {
            out.push_back(c);
            continue;
        }
        char escape[4] = {'\\', 'x'};
        hex_encode_to(std::span(&byte, 1), escape + 2);
        out.append(escape, sizeof escape);
    }
}

std::string single_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_single_line(out, text);
    return out;
}

}  // namespace zvm::base
