// result<T, E>: a value, or the error that replaced it. The one result type
// of the compiled code: the binding's results carry an error_record (its
// header makes that the default), the Arrow checks a column_error.
#pragma once

#include <utility>
#include <variant>

namespace kestrel {

template <class T, class E>
class result {
 public:
  result(T value) noexcept(std::is_nothrow_move_constructible_v<T>) : v_(std::in_place_index<0>, std::move(value)) {}
  result(E error) noexcept(std::is_nothrow_move_constructible_v<E>) : v_(std::in_place_index<1>, std::move(error)) {}
  bool ok() const noexcept { return v_.index() == 0; }
  T& value() noexcept { return *std::get_if<0>(&v_); }
  const T& value() const noexcept { return *std::get_if<0>(&v_); }
  E& error() noexcept { return *std::get_if<1>(&v_); }
  const E& error() const noexcept { return *std::get_if<1>(&v_); }

 private:
  std::variant<T, E> v_;
};

}  // namespace kestrel
