#include "zvm-connector/output.hpp"

#include <cstdio>
#include <string>

#include "base/single_line.hpp"

namespace zvm::connector {
namespace {

using base::append_single_line;

void write_line(std::FILE* stream, const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

}  // namespace

void print_status(std::string_view key, std::string_view value) {
    std::string line;
    append_single_line(line, key);
    line.push_back('=');
    append_single_line(line, value);
    line.push_back('\n');
    write_line(stdout, line);
}

void print_line(std::string_view text) {
    std::string line;
    append_single_line(line, text);
    line.push_back('\n');
    write_line(stdout, line);
}

void print_error(std::string_view text) {
    std::string line(kErrorPrefix);
    append_single_line(line, text);
    line.push_back('\n');
    write_line(stderr, line);
}

void print_error(std::string_view context, std::string_view text) {
    std::string line(kErrorPrefix);
    line.append(context).append(": ");
    append_single_line(line, text);
    line.push_back('\n');
    write_line(stderr, line);
}

}  // namespace zvm::connector
