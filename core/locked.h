#pragma once
// A short blocking cell: the value is reached only through a function that runs under
// the lock, so nobody can wait (co_await, sleep, I/O) while holding it.
#include <mutex>
#include <utility>

namespace vorn {

template <class T>
class Locked {
 public:
  Locked() = default;
  template <class... A>
  explicit Locked(std::in_place_t, A&&... args) : value_(std::forward<A>(args)...) {}

  template <class F>
  auto with(F&& fn) {
    std::lock_guard lock(mu_);
    return std::forward<F>(fn)(value_);
  }
  template <class F>
  auto with(F&& fn) const {
    std::lock_guard lock(mu_);
    return std::forward<F>(fn)(value_);
  }
  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void set(T v) {
    std::lock_guard lock(mu_);
    value_ = std::move(v);
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

}  // namespace vorn
