#include "zvm-connector/output.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/single_line.hpp"
#include "zvm_install/installer/connector_log.hpp"

namespace zvm::connector {
namespace {

using base::append_single_line;

void write_line(std::FILE* stream, const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

// Whether `size` more bytes fit on standard error. A regular file there (the installer's
// connector.log) is kept within install::kConnectorLogLimit: a line that would pass it is dropped
// whole, so the lines of the start-up stay and the file never grows without bound.
bool error_output_has_room(std::size_t size) {
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) != 0 || !S_ISREG(st.st_mode)) return true;
    const off_t at = std::max<off_t>(::lseek(STDERR_FILENO, 0, SEEK_CUR), st.st_size);
    return static_cast<std::uint64_t>(at) + size <= install::kConnectorLogLimit;
}

void write_error_line(const std::string& line) {
    if (error_output_has_room(line.size())) write_line(stderr, line);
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
    write_error_line(line);
}

void print_error(std::string_view context, std::string_view text) {
    std::string line(kErrorPrefix);
    line.append(context).append(": ");
    append_single_line(line, text);
    line.push_back('\n');
    write_error_line(line);
}

}  // namespace zvm::connector
