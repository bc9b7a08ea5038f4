#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace gpuz {

// The error side of a Result, wrapped so that Result<E, E> stays unambiguous.
template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;

// A value or an error: failures are values in this program, not exceptions.
template <class T, class E>
class [[nodiscard]] Result {
 public:
  // Default construction exists because Asio's co_spawn needs it for the value it
  // passes alongside an exception; a default Result holds a default value (or, when
  // the value type has none, a default error).
  Result()
    requires std::is_default_constructible_v<T>
      : v_(std::in_place_index<0>) {}
  Result()
    requires(!std::is_default_constructible_v<T> && std::is_default_constructible_v<E>)
      : v_(std::in_place_index<1>) {}
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class U>
    requires std::is_constructible_v<E, U&&>
  Result(Err<U> err) : v_(std::in_place_index<1>, E(std::move(err.error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class U>
    requires std::is_constructible_v<E, U&&>
  Result(Err<U> err) : err_(E(std::move(err.error))) {}

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  E& error() & { assert(err_); return *err_; }
  const E& error() const& { assert(err_); return *err_; }
  E&& error() && { assert(err_); return std::move(*err_); }

 private:
  std::optional<E> err_;
};

}  // namespace gpuz
