#pragma once
// Arrival order for tasks that run concurrently but must act in the order they arrived.
// A task takes its ticket on the thread that received it, awaits its turn before the part
// that must keep the order, and ends the turn after it. Tickets may end in any order (a
// task that fails early or is dropped ends at once); a turn comes when every earlier
// ticket has ended.
#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace vorn {

class TurnOrder {
  struct Inner;

 public:
  class Ticket {
   public:
    Ticket() = default;  // outside any order: its turn is always now
    Ticket(Ticket&& o) noexcept : order_(std::move(o.order_)), number_(std::exchange(o.number_, 0)) {}
    Ticket& operator=(Ticket&& o) noexcept {
      if (this != &o) {
        end();
        order_ = std::move(o.order_);
        number_ = std::exchange(o.number_, 0);
      }
      return *this;
    }
    ~Ticket() { end(); }

    // Completes once every earlier ticket has ended; throws when the task is cancelled.
    boost::asio::awaitable<void> turn() const;
    // Lets the later tickets on; idempotent.
    void end();

   private:
    friend class TurnOrder;
    Ticket(std::shared_ptr<Inner> order, uint64_t number) : order_(std::move(order)), number_(number) {}
    std::shared_ptr<Inner> order_;
    uint64_t number_ = 0;
  };

  TurnOrder();
  // The next place in the order.
  Ticket take();

 private:
  std::shared_ptr<Inner> inner_;
};

}  // namespace vorn
