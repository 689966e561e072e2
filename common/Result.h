// Result<T, E>: the value of an operation or the one error E that stopped it; Result<void, E>:
// success or that error, for writes whose failure must be seen. The core's Result and the
// platform's Expected are this template over their own error types. Plain value types; no
// exceptions cross module boundaries. Not thread-safe by themselves.
#pragma once

#include <cassert>
#include <optional>
#include <utility>
#include <variant>

namespace common {

template <class T, class E>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(state_); }
    const T& value() const& { assert(ok()); return std::get<0>(state_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const E& error() const { assert(!ok()); return std::get<1>(state_); }
    E takeError() && { assert(!ok()); return std::get<1>(std::move(state_)); }

private:
    std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    Result(E error) : error_(std::move(error)) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }

    const E& error() const { assert(!ok()); return *error_; }
    E takeError() && { assert(!ok()); return std::move(*error_); }

private:
    std::optional<E> error_;
};

}  // namespace common
