// Result<T>: the value of an operation or the one error that stopped it.
// A plain value type; no exceptions cross module boundaries. Not thread-safe by itself.
#pragma once

#include <cassert>
#include <utility>
#include <variant>

#include "core/Error.h"

namespace wendra {

// The variant holds the value at index 0 and the error at index 1, and ok() just reads the index.
// Asking for the wrong side trips the assertion or, with assertions compiled out, makes std::get
// throw std::bad_variant_access.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}
    // Lets a function return a specific error type directly. A type that also converts to T is
    // excluded, so this constructor never takes a possible value for an error.
    template <class E>
        requires std::is_constructible_v<Error, E> && (!std::is_convertible_v<E, T>)
    Result(E error) : state_(std::in_place_index<1>, Error(std::move(error))) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(state_); }
    const T& value() const& { assert(ok()); return std::get<0>(state_); }
    // The reference points into this Result, so move from it before the temporary ends.
    T&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Error& error() const { assert(!ok()); return std::get<1>(state_); }
    Error takeError() && { assert(!ok()); return std::get<1>(std::move(state_)); }

private:
    std::variant<T, Error> state_;
};

// With no value to hold, an empty optional means success, which is what `return {};` produces.
template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}
    template <class E>
        requires std::is_constructible_v<Error, E>
    Result(E error) : error_(Error(std::move(error))) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const { assert(!ok()); return *error_; }
    Error takeError() && { assert(!ok()); return std::move(*error_); }

private:
    std::optional<Error> error_;
};

}  // namespace wendra
