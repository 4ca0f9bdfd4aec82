/*
 * Builds the whole line first, so that a single fwrite hands it to stdout.
 */
#include "zvm_install/foundation/status_line.hpp"

#include <cstdio>
#include <string>

namespace zvm::install {

void print_status(std::string_view key, std::string_view value) {
    std::string line;
    // The 2 covers the equals sign and the line feed.
    line.reserve(key.size() + value.size() + 2);
    line.append(key).append("=").append(value).push_back('\n');
    (void)std::fwrite(line.data(), 1, line.size(), stdout);
}

}  // namespace zvm::install
