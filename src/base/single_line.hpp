// Text from outside (a peer, a release server) made safe to print as part of one line: control
// bytes (below 0x20, and 0x7F) and the backslash are written as \xNN in lower-case hex, so such text
// can neither end a line, forge another, move the cursor nor start a terminal escape sequence, and
// every backslash in the output starts an escape. Every other byte stays as it is.
#pragma once

#include <string>
#include <string_view>

namespace zvm::base {

// `text` with every control byte and every backslash written as \xNN.
[[nodiscard]] std::string single_line(std::string_view text);

// The same, appended to `out`.
void append_single_line(std::string& out, std::string_view text);

}  // namespace zvm::base
