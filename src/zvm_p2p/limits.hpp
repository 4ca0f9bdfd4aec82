// Wire sizes and limits of the transport, all in one place.
#pragma once

#include <cstddef>

namespace zvm::p2p {}  // namespace zvm::p2p
