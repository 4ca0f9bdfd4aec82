/*
 * Builds the whole line in memory so that stdio gets it in one write.
 */
#include "zvm_install/installer/status.hpp"

#include <cstdio>
#include <string>

namespace zvm::install {

void print_status(std::string_view key, std::string_view value) {
    std::string line;
    // Two more bytes for the "=" and the line feed.
    line.reserve(key.size() + value.size() + 2);
    line.append(key).append("=").append(value).append("\n");
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace zvm::install
