// zvm::install is built on the groundwork library throughout (results, secret buffers, JSON, file
// helpers): its names are visible unqualified inside zvm::install and to everyone who uses it.
#pragma once

namespace zvm::base {}

namespace zvm::install {
using namespace zvm::base;
}  // namespace zvm::install
