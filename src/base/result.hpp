// Errors as values. Every fallible operation of the shared library returns Result<T>: the value, or
// the error text that the caller passes upward unchanged (the exact texts are part of the contract).
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace zvm::base {

template <class T>
using Result = std::expected<T, std::string>;

// Shorthand for the failing branch: `return fail("install identity is corrupt");`.
inline std::unexpected<std::string> fail(std::string message) {
    return std::unexpected(std::move(message));
}

}  // namespace zvm::base

// TRY(expr): evaluates an expression of any std::expected type; on error returns that error from
// the enclosing function (whose return type must be constructible from std::unexpected of it),
// otherwise yields the value. Works for std::expected<void, E> as a statement.
//
//   auto bytes = TRY(read_file(path));
#define TRY(expr)                                                       \
    ({                                                                  \
        auto&& zvm_try_result_ = (expr);                                \
        if (!zvm_try_result_) [[unlikely]]                              \
            return std::unexpected(std::move(zvm_try_result_).error()); \
        std::move(zvm_try_result_).value();                             \
    })
