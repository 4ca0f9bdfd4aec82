// The installer's status lines on standard output: "key=value" and a line feed, flushed at once, so
// that a supervisor or a pipe sees each line when it happens (the platform service never exits).
#pragma once

#include <string_view>

namespace zvm::install {

void print_status(std::string_view key, std::string_view value);

}  // namespace zvm::install
