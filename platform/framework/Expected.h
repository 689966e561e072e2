// Expected<T>: a value or the fp::Error that prevented it, for the few synchronous calls of
// this contract that can fail (loading a plug-in). Expected<void>: success or that error, for
// writes whose failure must be seen. Plain value types, not thread-safe by themselves.
#pragma once

#include <cassert>
#include <optional>
#include <utility>
#include <variant>

#include "platform/framework/Error.h"

namespace fp {

template <class T>
class [[nodiscard]] Expected {
public:
    Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Expected(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(state_); }
    const T& value() const& { assert(ok()); return std::get<0>(state_); }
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

template <>
class [[nodiscard]] Expected<void> {
public:
    Expected() = default;
    Expected(Error error) : error_(std::move(error)) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }

    const Error& error() const { assert(!ok()); return *error_; }
    Error takeError() && { assert(!ok()); return std::move(*error_); }

private:
    std::optional<Error> error_;
};

}  // namespace fp
