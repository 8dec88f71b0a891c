// Result<T, E>: a value or an error, the project's one error-returning type (std::expected is not
// in g++ 12). Errors are values; nothing here throws except value()/error() misuse, which aborts.
#pragma once

#include <cstdlib>
#include <type_traits>
#include <utility>
#include <variant>

namespace kestrel {

// Wraps an error so that a Result can tell it apart from a value, even when T and E are the same
// type.
template <class E> class Unexpected {
  public:
    explicit Unexpected(E e) : error_(std::move(e)) {}
    // An Unexpected<SourceError> returns as Result<T, RecoveryError>, and so on.
    template <class F>
    requires std::is_constructible_v<F, E>
    operator Unexpected<F>() && { // NOLINT(google-explicit-constructor)
        // Works only on an rvalue, so the error is moved out, and converts it through F's own
        // constructor: for example, err(SourceError{...}) returned from a function whose type is
        // Result<T, RecoveryError>.
        return Unexpected<F>(F(std::move(error_)));
    }
    E& error() & { return error_; }
    E&& error() && { return std::move(error_); }
    const E& error() const& { return error_; }

  private:
    E error_;
};

// Decays the argument type, so passing an lvalue or a const reference stores an E by value rather
// than a reference.
template <class E> Unexpected<std::decay_t<E>> err(E&& e) {
    return Unexpected<std::decay_t<E>>(std::forward<E>(e));
}

// Index 0 of the variant holds the value and index 1 holds the error, so has_value() is just a
// check of the index.
template <class T, class E> class [[nodiscard]] Result {
  public:
    // Left implicit so a function can `return value;` directly.
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}             // NOLINT
    Result(Unexpected<E> e) : state_(std::in_place_index<1>, std::move(e).error()) {} // NOLINT
    // Left out when F is E, so that an Unexpected<E> picks the constructor above and the call is
    // not ambiguous.
    template <class F>
    requires(!std::is_same_v<F, E> && std::is_constructible_v<E, F>)
        Result(Unexpected<F> e) // NOLINT
        : state_(std::in_place_index<1>, E(std::move(e).error())) {}

    bool has_value() const { return state_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & { return *check_value(); }
    const T& value() const& { return *check_value(); }
    // The rvalue overload moves the value out; KESTREL_TRY uses it through std::move(tmp).value().
    T&& value() && { return std::move(*check_value()); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*check_value()); }
    T* operator->() { return check_value(); }
    const T* operator->() const { return check_value(); }

    E& error() & { return *check_error(); }
    const E& error() const& { return *check_error(); }
    E&& error() && { return std::move(*check_error()); }

    // Forward this result's error into another Result type.
    Unexpected<E> take_error() { return Unexpected<E>(std::move(*check_error())); }

  private:
    T* check_value() const {
        // One const member serves both the const and the non-const accessors; each caller's return
        // type puts the constness back.
        auto* p = std::get_if<0>(const_cast<std::variant<T, E>*>(&state_));
        if (p == nullptr) {
            // Reading the wrong alternative ends the process instead of throwing, since nothing
            // here throws.
            std::abort();
        }
        return p;
    }
    E* check_error() const {
        auto* p = std::get_if<1>(const_cast<std::variant<T, E>*>(&state_));
        if (p == nullptr) {
            std::abort();
        }
        return p;
    }
    std::variant<T, E> state_;
};

struct Ok {};

// A flag stands in for the variant, because there is no value to store.
template <class E> class [[nodiscard]] Result<void, E> {
  public:
    // A default-constructed result is a success.
    Result() = default;
    Result(Ok) {}                                                            // NOLINT
    Result(Unexpected<E> e) : error_(std::move(e).error()), failed_(true) {} // NOLINT
    template <class F>
    requires(!std::is_same_v<F, E> && std::is_constructible_v<E, F>) Result(Unexpected<F> e)
        : error_(E(std::move(e).error())), failed_(true) {} // NOLINT

    bool has_value() const { return !failed_; }
    explicit operator bool() const { return has_value(); }
    void value() const {
        if (failed_) {
            std::abort();
        }
    }
    E& error() & { return check_error(); }
    // Reuses the non-const check; the error is still handed back only as a const reference.
    const E& error() const& { return const_cast<Result*>(this)->check_error(); }
    E&& error() && { return std::move(check_error()); }
    Unexpected<E> take_error() { return Unexpected<E>(std::move(check_error())); }

  private:
    E& check_error() {
        if (!failed_) {
            std::abort();
        }
        return error_;
    }
    // A value-initialised error sits unused in every success, so E must be default-constructible.
    E error_{};
    bool failed_ = false;
};

} // namespace kestrel

// Propagate the error of a Result-returning expression; binds its value to `var`.
#define KESTREL_CONCAT_INNER(a, b) a##b
#define KESTREL_CONCAT(a, b) KESTREL_CONCAT_INNER(a, b)
// Leaves no block around the code, so a `var` such as `auto x` stays in scope after the macro. The
// error is moved out with take_error(), so the enclosing function must return a Result whose error
// type can be built from E.
#define KESTREL_TRY_IMPL(tmp, var, expr)                                                           \
    auto tmp = (expr);                                                                             \
    if (!tmp) {                                                                                    \
        return tmp.take_error();                                                                   \
    }                                                                                              \
    var = std::move(tmp).value()
// The temporary is named after __LINE__, so two KESTREL_TRY uses on one line would clash.
#define KESTREL_TRY(var, expr) KESTREL_TRY_IMPL(KESTREL_CONCAT(kestrel_try_, __LINE__), var, expr)
// Same, for Result<void, E>.
#define KESTREL_TRY_VOID(expr)                                                                     \
    do {                                                                                           \
        auto kestrel_try_void_ = (expr);                                                           \
        if (!kestrel_try_void_) {                                                                  \
            return kestrel_try_void_.take_error();                                                 \
        }                                                                                          \
    } while (false)
