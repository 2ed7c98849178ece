#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/turn_order.h"

namespace asio = boost::asio;
using vorn::TurnOrder;

namespace {

asio::awaitable<void> act(TurnOrder::Ticket ticket, std::string name, std::vector<std::string>& acted) {
  co_await ticket.turn();
  acted.push_back(std::move(name));
}

}  // namespace

TEST(TurnOrder, TasksStartedInAnyOrderActInTheOrderOfTheirTickets) {
  asio::io_context io;
  TurnOrder order;
  auto a = order.take(), b = order.take(), c = order.take(), d = order.take();
  std::vector<std::string> acted;
  // The later tickets get to their turn first; a ticket ended unused (a command that
  // failed early) lets the ones behind it on, and ending twice is harmless.
  asio::co_spawn(io, act(std::move(d), "d", acted), asio::detached);
  asio::co_spawn(io, act(std::move(b), "b", acted), asio::detached);
  io.poll();
  EXPECT_TRUE(acted.empty());
  c.end();
  c.end();
  io.poll();
  EXPECT_TRUE(acted.empty());
  asio::co_spawn(io, act(std::move(a), "a", acted), asio::detached);
  io.run();
  EXPECT_EQ(acted, (std::vector<std::string>{"a", "b", "d"}));
  // Nothing is left waiting: the next ticket's turn is at once.
  std::vector<std::string> later;
  asio::co_spawn(io, act(order.take(), "e", later), asio::detached);
  io.restart();
  io.run();
  EXPECT_EQ(later, (std::vector<std::string>{"e"}));
}

TEST(TurnOrder, ACancelledWaitGivesUpItsPlace) {
  asio::io_context io;
  TurnOrder order;
  auto first = order.take();
  std::vector<std::string> acted;
  asio::cancellation_signal cancel;
  asio::co_spawn(io, act(order.take(), "cancelled", acted), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  asio::co_spawn(io, act(order.take(), "behind", acted), asio::detached);
  io.poll();
  cancel.emit(asio::cancellation_type::terminal);
  io.poll();
  first.end();
  io.restart();
  io.run();
  EXPECT_EQ(acted, (std::vector<std::string>{"behind"}));
}
