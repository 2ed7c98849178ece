#pragma once
// The back end's error type: a chain of context texts over a cause.
// Plain form (what the console is answered with) is the outermost text;
// the alternate form joins the whole chain with ": ".
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace vorn {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // An operating-system error, its message as the innermost cause.
  static Error from_errno(int err);
  static Error from_system(const std::error_code& ec) { return Error(ec.message()); }

  // Wraps this error in an outer context text ("reading {}" over the cause).
  Error context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }
  Error context(std::string outer) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(outer));
  }

  const std::string& plain() const { return chain_.empty() ? empty_text() : chain_.front(); }
  std::string alternate() const;
  const std::vector<std::string>& chain() const { return chain_; }

 private:
  static const std::string& empty_text();
  std::vector<std::string> chain_;
};

// A value or an error. g++ 12 has no std::expected.
template <class T>
class [[nodiscard]] Result {
 public:
  // Default-constructed only as a placeholder (futures need it); it holds an error.
  Result() : v_(std::in_place_index<1>, Error("no value")) {}
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(implicit)
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}  // NOLINT(implicit)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

  // Adds a context text to a failure; a success passes through.
  Result context(std::string outer) && {
    if (ok()) return std::move(*this);
    return std::move(*this).error().context(std::move(outer));
  }

 private:
  std::variant<T, Error> v_;
};

struct Unit {};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error err) : err_(std::move(err)) {}  // NOLINT(implicit)
  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return *err_; }
  Error&& error() && { return std::move(*err_); }
  Result context(std::string outer) && {
    if (ok()) return {};
    return std::move(*err_).context(std::move(outer));
  }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;

}  // namespace vorn

template <>
struct fmt::formatter<vorn::Error> : fmt::formatter<std::string_view> {
  bool alt = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alt = true;
      ++it;
    }
    return it;
  }
  template <class Ctx>
  auto format(const vorn::Error& e, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", alt ? e.alternate() : e.plain());
  }
};
