// Result<T>: the value of an operation or the one wendra::Error that stopped it (the neutral
// common::Result over the core's error), also made from any of the error's kinds.
// A plain value type; no exceptions cross module boundaries. Not thread-safe by itself.
#pragma once

#include <type_traits>
#include <utility>

#include "common/Result.h"
#include "core/Error.h"

namespace wendra {

template <class T>
class [[nodiscard]] Result : public common::Result<T, Error> {
public:
    using common::Result<T, Error>::Result;
    Result() requires std::is_void_v<T> = default;
    template <class E>
        requires std::is_constructible_v<Error, E> && (!std::is_same_v<std::decay_t<E>, Error>) &&
                 (!std::is_convertible_v<E, T>)
    Result(E error) : common::Result<T, Error>(Error(std::move(error))) {}
};

}  // namespace wendra
