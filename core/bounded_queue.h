#pragma once
// The one bounded channel of the program: many senders, one receiver, a fixed capacity.
// Threads block, coroutines co_await. The channel closes when every Sender is gone (the
// receiver drains what is queued, then sees the end) or when the Receiver is gone (every
// send fails at once, blocked senders wake with failure).
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/wait_list.h"

namespace vorn {

enum class SendStatus { Ok, Full, Closed };
enum class RecvStatus { Item, Timeout, Closed };

namespace detail {

template <class T>
struct Channel {
  explicit Channel(size_t cap) : capacity(cap ? cap : 1) {}
  std::mutex mu;
  std::condition_variable room;   // blocked senders wait for room
  std::condition_variable items_cv;  // a blocked receiver waits for items
  std::deque<T> items;
  size_t capacity;
  size_t senders = 0;
  bool receiver_alive = true;
  WaitList waiters;  // coroutines parked on either side

  bool closed_for_send() const { return !receiver_alive; }
  bool closed_for_recv() const { return senders == 0; }

  // Call with the lock held; each returns the coroutine waiters to complete after
  // unlocking. An item arrived: the receiver may go on.
  std::list<WaitList::Entry> pushed() {
    items_cv.notify_one();
    return waiters.empty() ? std::list<WaitList::Entry>{} : waiters.take_all();
  }
  // Room was made: one blocked sender may go on.
  std::list<WaitList::Entry> popped() {
    room.notify_one();
    return waiters.empty() ? std::list<WaitList::Entry>{} : waiters.take_all();
  }
  // A side closed: everyone re-checks.
  std::list<WaitList::Entry> wake() {
    room.notify_all();
    items_cv.notify_all();
    return waiters.take_all();
  }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : ch_(o.ch_) { add(); }
  Sender(Sender&& o) noexcept : ch_(std::move(o.ch_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(ch_, o.ch_);
    return *this;
  }
  ~Sender() { release(); }

  explicit operator bool() const { return ch_ != nullptr; }

  // Blocks while the queue is full. False (item dropped) once the receiver is gone.
  bool send(T item) {
    if (!ch_) return false;
    std::list<detail::WaitList::Entry> woken;
    {
      std::unique_lock lock(ch_->mu);
      ch_->room.wait(lock, [&] { return ch_->closed_for_send() || ch_->items.size() < ch_->capacity; });
      if (ch_->closed_for_send()) return false;
      ch_->items.push_back(std::move(item));
      woken = ch_->pushed();
    }
    detail::WaitList::complete_all(woken);
    return true;
  }

  // Never blocks. On Full or Closed the argument is left untouched.
  template <class U>
  SendStatus try_send(U&& item) {
    if (!ch_) return SendStatus::Closed;
    std::list<detail::WaitList::Entry> woken;
    {
      std::lock_guard lock(ch_->mu);
      if (ch_->closed_for_send()) return SendStatus::Closed;
      if (ch_->items.size() >= ch_->capacity) return SendStatus::Full;
      ch_->items.push_back(std::forward<U>(item));
      woken = ch_->pushed();
    }
    detail::WaitList::complete_all(woken);
    return SendStatus::Ok;
  }

  // Waits for room without blocking a worker. False once the receiver is gone.
  // Throws on cancellation of the awaiting task.
  boost::asio::awaitable<bool> async_send(T item) {
    if (!ch_) co_return false;
    for (;;) {
      {
        std::list<detail::WaitList::Entry> woken;
        std::unique_lock lock(ch_->mu);
        if (ch_->closed_for_send()) co_return false;
        if (ch_->items.size() < ch_->capacity) {
          ch_->items.push_back(std::move(item));
          woken = ch_->pushed();
          lock.unlock();
          detail::WaitList::complete_all(woken);
          co_return true;
        }
      }
      auto ec = co_await ch_->waiters.wait(ch_->mu, ch_, [ch = ch_.get()] {
        return ch->closed_for_send() || ch->items.size() < ch->capacity;
      });
      if (ec) throw boost::system::system_error(ec);
    }
  }

  bool is_closed() const {
    if (!ch_) return true;
    std::lock_guard lock(ch_->mu);
    return ch_->closed_for_send();
  }

 private:
  friend class Receiver<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> bounded_channel(size_t);
  explicit Sender(std::shared_ptr<detail::Channel<T>> ch) : ch_(std::move(ch)) { add(); }

  void add() {
    if (!ch_) return;
    std::lock_guard lock(ch_->mu);
    ++ch_->senders;
  }
  void release() {
    if (!ch_) return;
    std::list<detail::WaitList::Entry> woken;
    {
      std::lock_guard lock(ch_->mu);
      if (--ch_->senders == 0) woken = ch_->wake();
    }
    detail::WaitList::complete_all(woken);
    ch_.reset();
  }

  std::shared_ptr<detail::Channel<T>> ch_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& o) noexcept : ch_(std::move(o.ch_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      ch_ = std::move(o.ch_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  explicit operator bool() const { return ch_ != nullptr; }

  // Blocks for the next item; nullopt when the queue is empty and every sender is gone.
  std::optional<T> recv() {
    if (!ch_) return std::nullopt;
    std::unique_lock lock(ch_->mu);
    ch_->items_cv.wait(lock, [&] { return !ch_->items.empty() || ch_->closed_for_recv(); });
    return pop(lock);
  }

  std::optional<T> try_recv(RecvStatus* status = nullptr) {
    if (!ch_) {
      if (status) *status = RecvStatus::Closed;
      return std::nullopt;
    }
    std::unique_lock lock(ch_->mu);
    if (ch_->items.empty()) {
      if (status) *status = ch_->closed_for_recv() ? RecvStatus::Closed : RecvStatus::Timeout;
      return std::nullopt;
    }
    if (status) *status = RecvStatus::Item;
    return pop(lock);
  }

  // Waits until the deadline; an item that is ready at the deadline is still returned.
  template <class Clock, class Dur>
  std::optional<T> recv_until(std::chrono::time_point<Clock, Dur> deadline, RecvStatus* status = nullptr) {
    if (!ch_) {
      if (status) *status = RecvStatus::Closed;
      return std::nullopt;
    }
    std::unique_lock lock(ch_->mu);
    ch_->items_cv.wait_until(lock, deadline, [&] { return !ch_->items.empty() || ch_->closed_for_recv(); });
    if (ch_->items.empty()) {
      if (status) *status = ch_->closed_for_recv() ? RecvStatus::Closed : RecvStatus::Timeout;
      return std::nullopt;
    }
    if (status) *status = RecvStatus::Item;
    return pop(lock);
  }

  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> d, RecvStatus* status = nullptr) {
    return recv_until(std::chrono::steady_clock::now() + d, status);
  }

  // Awaits the next item; nullopt at the end. Throws on cancellation.
  boost::asio::awaitable<std::optional<T>> async_recv() {
    if (!ch_) co_return std::nullopt;
    for (;;) {
      {
        std::unique_lock lock(ch_->mu);
        if (!ch_->items.empty() || ch_->closed_for_recv()) co_return pop(lock);
      }
      auto ec = co_await ch_->waiters.wait(ch_->mu, ch_, [ch = ch_.get()] {
        return !ch->items.empty() || ch->closed_for_recv();
      });
      if (ec) throw boost::system::system_error(ec);
    }
  }

  // Returns a taken item to the front, for a reader that looked past it on behalf of the
  // next one (it may leave the queue one over its capacity until taken again).
  void put_back(T item) {
    if (!ch_) return;
    std::lock_guard lock(ch_->mu);
    ch_->items.push_front(std::move(item));
  }

  size_t size() const {
    if (!ch_) return 0;
    std::lock_guard lock(ch_->mu);
    return ch_->items.size();
  }

  // Drops the receiving side: queued items are discarded and every send fails from now on.
  void close() {
    if (!ch_) return;
    std::list<detail::WaitList::Entry> woken;
    {
      std::lock_guard lock(ch_->mu);
      ch_->receiver_alive = false;
      ch_->items.clear();
      woken = ch_->wake();
    }
    detail::WaitList::complete_all(woken);
    ch_.reset();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> bounded_channel(size_t);
  explicit Receiver(std::shared_ptr<detail::Channel<T>> ch) : ch_(std::move(ch)) {}

  // Pops the front item (lock held), waking senders that wait for room.
  std::optional<T> pop(std::unique_lock<std::mutex>& lock) {
    if (ch_->items.empty()) return std::nullopt;
    std::optional<T> out(std::move(ch_->items.front()));
    ch_->items.pop_front();
    auto woken = ch_->popped();
    lock.unlock();
    detail::WaitList::complete_all(woken);
    return out;
  }

  std::shared_ptr<detail::Channel<T>> ch_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(size_t capacity) {
  auto ch = std::make_shared<detail::Channel<T>>(capacity);
  return {Sender<T>(ch), Receiver<T>(ch)};
}

}  // namespace vorn
