#pragma once
// A message or outcome that is exactly one of a few records: built from any of them,
// asked with is<T>() / get_if<T>(), visited through `value`.
#include <concepts>
#include <type_traits>
#include <utility>
#include <variant>

namespace vorn::outputs {

template <class... Alts>
struct OneOf {
  using Variant = std::variant<Alts...>;
  Variant value;

  template <class T>
    requires(std::same_as<std::remove_cvref_t<T>, Alts> || ...)
  OneOf(T&& v) : value(std::forward<T>(v)) {}  // NOLINT(implicit): one of the records

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&value);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
};

}  // namespace vorn::outputs
