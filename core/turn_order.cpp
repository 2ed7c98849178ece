#include "core/turn_order.h"

#include <mutex>
#include <set>

#include "core/wait_list.h"

namespace vorn {

struct TurnOrder::Inner {
  std::mutex mu;
  uint64_t issued = 0;
  uint64_t next = 1;         // the oldest ticket not yet ended: its turn is now
  std::set<uint64_t> ended;  // ended out of turn, all newer than `next`
  detail::WaitList waiters;
};

TurnOrder::TurnOrder() : inner_(std::make_shared<Inner>()) {}

TurnOrder::Ticket TurnOrder::take() {
  std::lock_guard lock(inner_->mu);
  return Ticket(inner_, ++inner_->issued);
}

boost::asio::awaitable<void> TurnOrder::Ticket::turn() const {
  if (number_ == 0) co_return;
  const std::shared_ptr<Inner> order = order_;
  const uint64_t number = number_;
  // Every end wakes all waiters; the one whose turn came goes on, the others park again.
  const std::shared_ptr<void> keep = order;
  for (;;) {
    bool mine = false;
    auto ready = [&] { return mine = order->next == number; };
    auto ec = co_await order->waiters.wait(order->mu, keep, ready);
    if (ec) throw boost::system::system_error(ec);
    if (mine) co_return;
    std::lock_guard lock(order->mu);
    if (order->next == number) co_return;
  }
}

void TurnOrder::Ticket::end() {
  const uint64_t number = std::exchange(number_, 0);
  if (number == 0) return;
  Inner& order = *order_;
  std::list<detail::WaitList::Entry> woken;
  {
    std::lock_guard lock(order.mu);
    if (number != order.next) {
      order.ended.insert(number);
      return;
    }
    ++order.next;
    while (!order.ended.empty() && *order.ended.begin() == order.next) {
      order.ended.erase(order.ended.begin());
      ++order.next;
    }
    woken = order.waiters.take_all();
  }
  detail::WaitList::complete_all(woken);
  order_.reset();
}

}  // namespace vorn
