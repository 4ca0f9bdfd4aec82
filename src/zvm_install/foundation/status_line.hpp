// The programs' status lines: "KEY=VALUE" and a line feed on standard output, through the C stream
// (so that a flush of stdout before a child is started keeps every line in order). A line that
// cannot be written is not an error of the operation that reports it.
#pragma once

#include <string_view>
#include "zvm_install/groundwork.hpp"

namespace zvm::install {

void print_status(std::string_view key, std::string_view value);

}  // namespace zvm::install
