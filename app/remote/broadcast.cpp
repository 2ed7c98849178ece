/*
 * Broadcasts texts to many readers through one bounded ring guarded by a mutex. Texts carry
 * running sequence numbers, and each subscription holds only the number it wants next, so reading
 * removes nothing from the ring. publish appends, drops the oldest text when the ring is over
 * capacity and wakes the waiters. When the last sender copy goes, SenderToken's destructor closes
 * the channel and wakes them too.
 */
#include "remote/broadcast.h"

#include <deque>
#include <mutex>

#include "core/wait_list.h"

namespace vorn::remote {

namespace detail {

struct EventChannel {
  explicit EventChannel(std::size_t cap) : capacity(cap ? cap : 1) {}
  std::mutex mu;
  std::size_t capacity;
  std::deque<std::string> ring;  // ring.front() carries sequence number `first`
  std::uint64_t first = 0;
  std::size_t subscriptions = 0;
  bool closed = false;
  vorn::detail::WaitList waiters;

  std::uint64_t end() const { return first + ring.size(); }
  // Takes the waiters under the lock but completes them after releasing it. The caller's lock is
  // open on return, so channel state must be read beforehand, as publish does with its count.
  void wake_all(std::unique_lock<std::mutex>& lock) {
    auto woken = waiters.take_all();
    lock.unlock();
    vorn::detail::WaitList::complete_all(woken);
  }
};

struct SenderToken {
  explicit SenderToken(std::shared_ptr<EventChannel> c) : ch(std::move(c)) {}
  SenderToken(const SenderToken&) = delete;
  SenderToken& operator=(const SenderToken&) = delete;
  ~SenderToken() {
    std::unique_lock lock(ch->mu);
    ch->closed = true;
    ch->wake_all(lock);
  }
  std::shared_ptr<EventChannel> ch;
};

}  // namespace detail

EventSender EventSender::create(std::size_t capacity) {
  return EventSender(std::make_shared<detail::SenderToken>(std::make_shared<detail::EventChannel>(capacity)));
}

Result<std::size_t> EventSender::publish(std::string text) const {
  auto& ch = *token_->ch;
  std::unique_lock lock(ch.mu);
  if (ch.subscriptions == 0) return Error("no subscription: the text is discarded");
  ch.ring.push_back(std::move(text));
  // With capacity 64, the 65th text pushes out number 0 and `first` becomes 1; a subscription
  // still at 0 then reads Lagged{1} and goes on with text 1.
  if (ch.ring.size() > ch.capacity) {
    ch.ring.pop_front();
    ++ch.first;
  }
  const std::size_t n = ch.subscriptions;
  ch.wake_all(lock);
  return n;
}

EventSubscription EventSender::subscribe() const {
  auto ch = token_->ch;
  std::lock_guard lock(ch->mu);
  ++ch->subscriptions;
  const std::uint64_t next = ch->end();
  return EventSubscription(std::move(ch), next);
}

std::size_t EventSender::subscriptions() const {
  auto& ch = *token_->ch;
  std::lock_guard lock(ch.mu);
  return ch.subscriptions;
}

EventSubscription& EventSubscription::operator=(EventSubscription&& o) noexcept {
  if (this != &o) {
    release();
    ch_ = std::move(o.ch_);
    next_ = o.next_;
  }
  return *this;
}

EventSubscription::~EventSubscription() { release(); }

void EventSubscription::release() {
  if (!ch_) return;
  {
    std::lock_guard lock(ch_->mu);
    --ch_->subscriptions;
  }
  // Outside the guard's scope, because this may destroy the channel together with its mutex.
  ch_.reset();
}

std::optional<EventRead> EventSubscription::try_recv() {
  std::lock_guard lock(ch_->mu);
  if (next_ < ch_->first) {
    const std::uint64_t missed = ch_->first - next_;
    next_ = ch_->first;
    return EventRead{Lagged{missed}};
  }
  if (next_ < ch_->end()) {
    std::string text = ch_->ring[static_cast<std::size_t>(next_ - ch_->first)];
    ++next_;
    return EventRead{std::move(text)};
  }
  // Tested last, so texts still in the ring are delivered before the end is reported.
  if (ch_->closed) return EventRead{ChannelClosed{}};
  return std::nullopt;
}

rt::Task<EventRead> EventSubscription::recv() {
  for (;;) {
    if (auto r = try_recv()) co_return std::move(*r);
    auto* ch = ch_.get();
    const std::uint64_t next = next_;
    // This covers a lagging subscription too: a `next` below `first` is also below end().
    auto ready = [ch, next] { return next < ch->end() || ch->closed; };
    auto ec = co_await ch->waiters.wait(ch->mu, ch_, ready);
    if (ec) throw boost::system::system_error(ec);
  }
}

}  // namespace vorn::remote
