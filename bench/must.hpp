// The value of a result a benchmark cannot go on without, or an abort: a benchmark has no one to
// report an error to, and a measurement of a failed step would be wrong without saying so.
#pragma once

#include <cstdlib>
#include <expected>
#include <type_traits>
#include <utility>

template <class T, class E>
T must(std::expected<T, E> result) {
    if (!result) std::abort();
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}
