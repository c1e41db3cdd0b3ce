// A small subset of std::expected for standard libraries that lack it. Only what our code uses.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace platform::core::fallback {

// Marks a value as the error, so that an expected whose T and E are the same type can still tell
// which side is meant.
template <typename E>
class unexpected {
 public:
  explicit unexpected(E e) : error_(std::move(e)) {}
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_;
};

template <typename T, typename E>
class expected {
 public:
  using value_type = T;
  using error_type = E;

  expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  // The two exclusions keep this forwarding constructor from competing with the copy and move
  // constructors, or from storing an unexpected<E> as a value when T could be built from one.
  template <typename U = T>
  requires std::is_constructible_v<T, U&&> &&
      (!std::is_same_v<std::remove_cvref_t<U>, expected>)&&(!std::is_same_v<std::remove_cvref_t<U>, unexpected<E>>)
          expected(U&& v)
      : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  // Implicit, so a function can return unexpected(...) directly. The rvalue error() overload moves
  // the error out instead of copying it.
  expected(unexpected<E> u) : v_(std::in_place_index<1>, std::move(u).error()) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }
  // std::get throws std::bad_variant_access when the error is held. The dereference operators go
  // through value(), so they are checked the same way.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }
  template <typename U>
  T value_or(U&& u) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(u));
  }

 private:
  // Index 0 is the value and index 1 the error; access by index stays unambiguous when both types
  // match.
  std::variant<T, E> v_;
};

// Success carries no data here, so only the error is stored, and default construction means
// success. Call error() only after has_value() returned false: it dereferences the optional
// without a check.
template <typename E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  expected() = default;
  expected(unexpected<E> u) : error_(std::move(u).error()), has_error_(true) {}
  bool has_value() const noexcept { return !has_error_; }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const { assert(has_value()); }
  void operator*() const {}
  E& error() & { return *error_; }
  const E& error() const& { return *error_; }

 private:
  std::optional<E> error_;
  bool has_error_ = false;
};

}  // namespace platform::core::fallback
