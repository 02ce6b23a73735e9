// A small std::expected-like result type: a value or an error, never both.
// Failures travel as values; no exception crosses a module boundary.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace brenvia {

// Wrapping the error lets a Result tell it apart from a value by type alone, even when T and E are
// the same type.
template <class E>
class [[nodiscard]] Failure {
 public:
  explicit Failure(E error) : error_(std::move(error)) {}
  E& error() & { return error_; }
  E&& error() && { return std::move(error_); }
  const E& error() const& { return error_; }

 private:
  E error_;
};

// fail(e): the error side of a Result, deduced from the error's type.
template <class E>
Failure<std::decay_t<E>> fail(E&& error) {
  // std::decay_t drops references, const and array types, so fail("no route") yields a
  // Failure<const char*>; an lvalue argument is copied in and an rvalue moved.
  return Failure<std::decay_t<E>>(std::forward<E>(error));
}

// The variant's alternative 0 holds the value and 1 the error; every constructor names its index
// explicitly, so Result<int, int> is still unambiguous.
template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(const T& value) : data_(std::in_place_index<0>, value) {}
  Result(T&& value) : data_(std::in_place_index<0>, std::move(value)) {}
  // Allows returning anything T can be built from, such as a string literal for
  // Result<std::string, E>; Result itself and plain T are excluded so the two constructors above
  // handle those.
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Result> &&
                                              !std::is_same_v<std::decay_t<U>, T>>>
  Result(U&& value) : data_(std::in_place_index<0>, T(std::forward<U>(value))) {}
  // Any Failure<G> converts when E can be built from G: fail("text") turns into the error of a
  // Result<T, std::string>.
  template <class G>
  Result(Failure<G> failure) : data_(std::in_place_index<1>, E(std::move(failure).error())) {}

  bool has_value() const noexcept { return data_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  // The assert is active only without NDEBUG; otherwise a wrong-side access reaches std::get,
  // which throws std::bad_variant_access.
  T& value() & { assert(has_value()); return std::get<0>(data_); }
  const T& value() const& { assert(has_value()); return std::get<0>(data_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(data_)); }
  E& error() & { assert(!has_value()); return std::get<1>(data_); }
  const E& error() const& { assert(!has_value()); return std::get<1>(data_); }
  E&& error() && { assert(!has_value()); return std::get<1>(std::move(data_)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> data_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  // A default-constructed Result<void, E> is a success, because the optional holds no error.
  Result() = default;
  template <class G>
  Result(Failure<G> failure) : error_(E(std::move(failure).error())) {}

  bool has_value() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const { assert(has_value()); }
  E& error() & { assert(error_); return *error_; }
  const E& error() const& { assert(error_); return *error_; }
  E&& error() && { assert(error_); return std::move(*error_); }

 private:
  // Only a failure holds an error: success constructs nothing (the error type may be large).
  std::optional<E> error_;
};

}  // namespace brenvia
