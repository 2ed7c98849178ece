#pragma once
// A FIFO-fair mutex for coroutines. `co_await m.lock()` parks the task without blocking a
// worker and can be cancelled (a cancelled waiter leaves the queue and leaves no trace);
// unlock hands ownership straight to the oldest waiter.
#include <memory>
#include <mutex>
#include <chrono>
#include <optional>
#include <thread>

#include "core/wait_list.h"

namespace vorn {

class AsyncMutex {
  struct Inner {
    std::mutex mu;
    bool locked = false;
    detail::WaitList waiters;
  };

 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : inner_(std::move(o.inner_)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        inner_ = std::move(o.inner_);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    explicit operator bool() const { return inner_ != nullptr; }
    void unlock() {
      if (!inner_) return;
      detail::WaitList::Entry next;
      {
        std::lock_guard lock(inner_->mu);
        next = inner_->waiters.take_one();
        if (!next) inner_->locked = false;  // else ownership passes on, still locked
      }
      if (next) detail::WaitList::complete(next);
      inner_.reset();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<Inner> inner_;
  };

  AsyncMutex() : inner_(std::make_shared<Inner>()) {}

  boost::asio::awaitable<Guard> lock() {
    // Completion always means ownership: either taken at registration (the lock came free
    // meanwhile) or handed over by unlock. A cancelled wait removed itself and throws.
    auto ec = co_await inner_->waiters.wait(inner_->mu, inner_, [in = inner_.get()] {
      if (in->locked || !in->waiters.empty()) return false;
      in->locked = true;
      return true;
    });
    if (ec) throw boost::system::system_error(ec);
    co_return Guard(inner_);
  }

  std::optional<Guard> try_lock() {
    std::lock_guard lock(inner_->mu);
    if (inner_->locked) return std::nullopt;
    inner_->locked = true;
    return Guard(inner_);
  }

  // For threads outside the runtime that must not block on a coroutine owner for long:
  // spins politely until the lock is free. Use sparingly.
  Guard blocking_lock() {
    for (;;) {
      if (auto g = try_lock()) return std::move(*g);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  std::shared_ptr<Inner> inner_;
};

// A value guarded by an AsyncMutex.
template <class T>
class AsyncLocked {
 public:
  template <class... A>
  explicit AsyncLocked(A&&... args) : value_(std::forward<A>(args)...) {}

  class Ref {
   public:
    T& operator*() { return *value_; }
    T* operator->() { return value_; }
    void unlock() { guard_.unlock(); }

   private:
    friend class AsyncLocked;
    Ref(AsyncMutex::Guard g, T* v) : guard_(std::move(g)), value_(v) {}
    AsyncMutex::Guard guard_;
    T* value_;
  };

  boost::asio::awaitable<Ref> lock() {
    auto g = co_await mu_.lock();
    co_return Ref(std::move(g), &value_);
  }
  std::optional<Ref> try_lock() {
    auto g = mu_.try_lock();
    if (!g) return std::nullopt;
    return Ref(std::move(*g), &value_);
  }
  Ref blocking_lock() { return Ref(mu_.blocking_lock(), &value_); }

 private:
  AsyncMutex mu_;
  T value_;
};

}  // namespace vorn
