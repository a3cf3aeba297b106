/*
 * Holds either a T or an E in one variant and tells them apart by position. A function returns a
 * plain T or an Unexpected, and both convert implicitly; the caller tests hasValue before reading,
 * because asking for the wrong side stops the process.
 */
#pragma once
// A value or an error, for operations whose failures are a small enumeration.
// (std::expected arrives with C++23; this keeps to what the callers need.)
#include <utility>
#include <variant>

#include "Contract.h"

namespace quaverly {

template <typename E>
struct Unexpected {
    E error;
};
// Deduces E, so Unexpected{PairingCodeError::malformed} needs no template argument.
template <typename E>
Unexpected(E) -> Unexpected<E>;

template <typename T, typename E>
class [[nodiscard]] Expected {
public:
    Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Expected(Unexpected<E> failure) : state_(std::in_place_index<1>, failure.error) {}

    bool hasValue() const { return state_.index() == 0; }
    explicit operator bool() const { return hasValue(); }

    T& value() & {
        QUAVERLY_REQUIRE(hasValue(), "Expected::value() on an error");
        return std::get<0>(state_);
    }
    const T& value() const& {
        QUAVERLY_REQUIRE(hasValue(), "Expected::value() on an error");
        return std::get<0>(state_);
    }
    // On a temporary the value can be moved out instead of copied. The reference points into that
    // temporary, so use it within the same full expression.
    T&& value() && {
        QUAVERLY_REQUIRE(hasValue(), "Expected::value() on an error");
        return std::get<0>(std::move(state_));
    }
    E error() const {
        QUAVERLY_REQUIRE(!hasValue(), "Expected::error() on a value");
        return std::get<1>(state_);
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

private:
    std::variant<T, E> state_;
};

}  // namespace quaverly
