#pragma once
// Parks coroutines until a state change, with cancellation. Shared by the bounded
// channel and the async mutex. The owner's mutex guards every call.
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vorn::detail {

namespace asio = boost::asio;
using WaitHandler = asio::any_completion_handler<void(boost::system::error_code)>;

struct Waiter {
  WaitHandler handler;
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
    auto [ec] = co_await asio::async_initiate<decltype(asio::as_tuple(asio::use_awaitable)),
                                              void(boost::system::error_code)>(
        [this, &mu, keep_alive, ready = std::move(ready)](auto handler) mutable {
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto entry = std::make_shared<Waiter>();
          entry->handler = WaitHandler(std::move(handler));
          {
            std::lock_guard lock(mu);
            if (ready()) {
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
        asio::as_tuple(asio::use_awaitable));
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
    auto ex = asio::get_associated_executor(h);
    asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
  }
  static void complete_all(std::list<Entry>& entries) {
    for (auto& e : entries) complete(e);
  }

 private:
  std::list<Entry> waiters_;
};

}  // namespace vorn::detail
