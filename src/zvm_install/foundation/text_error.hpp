// Where a transport result crosses into this library's results: a P2PError becomes its display text
// (P2PError::to_string), so the installer and the Connector report it as any other text error.
#pragma once

#include <type_traits>
#include <utility>

#include "base/result.hpp"
#include "zvm_install/groundwork.hpp"
#include "zvm_p2p/error.hpp"

namespace zvm::install {

template <class T>
[[nodiscard]] Result<T> text_error(p2p::P2PResult<T> result) {
    if (!result) return fail(result.error().to_string());
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

}  // namespace zvm::install
