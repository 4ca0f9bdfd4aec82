#include "zvm-connector/output.hpp"

#include <cstdio>
#include <string>

namespace zvm::connector {
namespace {

void write_line(std::FILE* stream, const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

}  // namespace

void print_status(std::string_view key, std::string_view value) {
    std::string line(key);
    line.append("=").append(value).append("\n");
    write_line(stdout, line);
}

void print_line(std::string_view text) {
    std::string line(text);
    line.append("\n");
    write_line(stdout, line);
}

void print_error(std::string_view text) {
    std::string line(kErrorPrefix);
    line.append(text).append("\n");
    write_line(stderr, line);
}

void print_error(std::string_view context, std::string_view text) {
    std::string line(kErrorPrefix);
    line.append(context).append(": ").append(text).append("\n");
    write_line(stderr, line);
}

}  // namespace zvm::connector
