/*
 * Drives coroutines on an io_context that runs only on the test's own thread, to pin down who gets
 * the mutex and when. Each test first makes the lock busy, through try_lock or a coroutine, then
 * lets others wait and releases it. A final try_lock that succeeds shows that the lock went back
 * to free once the last guard was gone. The io_context has to be run between steps, as no
 * coroutine moves on otherwise.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/async_mutex.h"

using namespace std::chrono_literals;
namespace asio = boost::asio;
using vorn::AsyncMutex;

namespace {
// The guard lives until the coroutine ends, so the lock stays held across the 1 ms timer and the
// next waiter cannot push its id in the meantime.
asio::awaitable<void> take(AsyncMutex& m, int id, std::vector<int>& order) {
  auto g = co_await m.lock();
  order.push_back(id);
  asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
  co_await t.async_wait(asio::use_awaitable);
}
}  // namespace

TEST(AsyncMutex, WaitersAreServedInArrivalOrder) {
  asio::io_context io;
  AsyncMutex m;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  std::vector<int> order;
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(io, take(m, i, order), asio::detached);
    io.run_for(1ms);  // each waiter parks before the next arrives
  }
  EXPECT_TRUE(order.empty());
  EXPECT_FALSE(m.try_lock());
  held->unlock();
  // run_for returns at once on a stopped io_context, and it stops when it runs out of work;
  // restart clears that state.
  io.restart();
  io.run_for(200ms);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, TryLockFailsWhileACoroutineHoldsIt) {
  asio::io_context io;
  AsyncMutex m;
  bool release = false;
  // State is passed as parameters, not captured: the lambda is a temporary that is gone by the
  // time the coroutine resumes, while parameters live in the coroutine frame.
  asio::co_spawn(
      io,
      [](AsyncMutex& m, bool& release) -> asio::awaitable<void> {
        auto g = co_await m.lock();
        while (!release) {
          asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
          co_await t.async_wait(asio::use_awaitable);
        }
      }(m, release),
      asio::detached);
  io.run_for(5ms);
  EXPECT_FALSE(m.try_lock());
  release = true;
  io.restart();
  io.run_for(20ms);
  EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, CancelledWaiterLeavesNoTrace) {
  asio::io_context io;
  AsyncMutex m;
  auto held = m.try_lock();
  asio::cancellation_signal cancel;
  bool threw = false, got_second = false;
  // A cancelled wait ends by throwing out of the coroutine, which reaches this handler as a
  // non-null exception_ptr.
  asio::co_spawn(io, [](AsyncMutex& m) -> asio::awaitable<void> { auto g = co_await m.lock(); }(m),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr ep) { threw = ep != nullptr; }));
  io.run_for(2ms);
  cancel.emit(asio::cancellation_type::terminal);
  io.restart();
  io.run_for(5ms);
  EXPECT_TRUE(threw);
  asio::co_spawn(io, [](AsyncMutex& m, bool& got) -> asio::awaitable<void> {
    auto g = co_await m.lock();
    got = true;
  }(m, got_second), asio::detached);
  held->unlock();  // must go to the live waiter, not the cancelled one
  io.restart();
  io.run_for(10ms);
  EXPECT_TRUE(got_second);
  EXPECT_TRUE(m.try_lock());
}
