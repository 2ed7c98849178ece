#pragma once
// Parks coroutines until a state change, with cancellation. Shared by the bounded
// channel and the async mutex. The owner's mutex guards every call.
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vorn::detail {

namespace asio = boost::asio;
// A parked completion handler, type-erased (move-only).
struct HandlerBase {
  virtual ~HandlerBase() = default;
  virtual void call(boost::system::error_code ec) = 0;
};
template <class H>
struct HandlerImpl final : HandlerBase {
  explicit HandlerImpl(H&& h) : handler(std::move(h)) {}
  void call(boost::system::error_code ec) override { std::move(handler)(ec); }
  H handler;
};

struct Waiter {
  std::unique_ptr<HandlerBase> handler;
  asio::any_io_executor executor;  // tracks work, so a parked task keeps its context alive
  bool done = false;
};

class WaitList {
 public:
  using Entry = std::shared_ptr<Waiter>;

  // Registers a waiter; `mu` guards this list.
  // Completes with operation_aborted when the awaiting task is cancelled.
  // `ready` is called under `mu` as the waiter is registered: when it returns true the
  // wait completes at once, so a change between the caller's look and the park is never
  // missed. (The async mutex takes ownership inside `ready`.)
  template <class Mutex, class Ready>
  asio::awaitable<boost::system::error_code> wait(Mutex& mu, std::shared_ptr<void> keep_alive, Ready ready) {
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        // Only trivially destructible captures: g++ 12 may destroy temporaries of a co_await
        // expression twice, so the shared state is reached through pointers to this frame.
        [this, &mu, keep = &keep_alive, ready = &ready](auto handler) {
          auto keep_alive = *keep;
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto entry = std::make_shared<Waiter>();
          entry->executor = asio::prefer(asio::get_associated_executor(handler, asio::system_executor()),
                                         asio::execution::outstanding_work.tracked);
          entry->handler = std::make_unique<HandlerImpl<decltype(handler)>>(std::move(handler));
          {
            std::lock_guard lock(mu);
            if ((*ready)()) {
              entry->done = true;
              complete(entry);
              return;
            }
            waiters_.push_back(entry);
          }
          if (slot.is_connected()) {
            std::weak_ptr<Waiter> weak = entry;
            slot.assign([this, &mu, weak, keep_alive](asio::cancellation_type) {
              auto e = weak.lock();
              if (!e) return;
              std::unique_lock lock(mu);
              if (e->done) return;
              e->done = true;
              waiters_.remove(e);
              lock.unlock();
              complete(e, asio::error::operation_aborted);
            });
          }
        },
        token);
    co_return ec;
  }

  // Takes every waiter out (call under the owner's mutex); complete them after unlocking.
  std::list<Entry> take_all() {
    std::list<Entry> out;
    for (auto& e : waiters_) e->done = true;
    out.swap(waiters_);
    return out;
  }
  // Takes the first waiter (FIFO), or null.
  Entry take_one() {
    if (waiters_.empty()) return nullptr;
    auto e = waiters_.front();
    waiters_.pop_front();
    e->done = true;
    return e;
  }
  bool empty() const { return waiters_.empty(); }

  static void complete(const Entry& e, boost::system::error_code ec = {}) {
    auto h = std::move(e->handler);
    auto ex = std::move(e->executor);
    asio::post(ex, [h = std::move(h), ec]() mutable { h->call(ec); });
  }
  static void complete_all(std::list<Entry>& entries) {
    for (auto& e : entries) complete(e);
  }

 private:
  std::list<Entry> waiters_;
};

}  // namespace vorn::detail
