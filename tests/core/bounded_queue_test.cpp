/*
 * Exercises a bounded channel from plain threads, from coroutines and from both at once. Each test
 * takes a sender and a receiver from bounded_channel and checks the values in the order they went
 * in, along with the status that tells an empty queue from a closed one. Closing either end
 * matters to the other: a sender fails once the receiver is gone, while a receiver first drains
 * what is queued.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>

#include "core/bounded_queue.h"

using namespace std::chrono_literals;
using vorn::bounded_channel;
using vorn::RecvStatus;
using vorn::SendStatus;
namespace asio = boost::asio;

TEST(BoundedQueue, HonoursCapacityAndOrder) {
  auto [tx, rx] = bounded_channel<int>(2);
  EXPECT_EQ(tx.try_send(1), SendStatus::Ok);
  EXPECT_EQ(tx.try_send(2), SendStatus::Ok);
  int keep = 3;
  // The refused 3 must not be queued: only one 3 comes out below, the one sent after room was
  // made, and then the queue is empty.
  EXPECT_EQ(tx.try_send(keep), SendStatus::Full);
  EXPECT_EQ(rx.size(), 2u);
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(tx.try_send(3), SendStatus::Ok);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), 3);
  RecvStatus st;
  EXPECT_FALSE(rx.try_recv(&st));
  // Timeout here means empty with the sender still alive; Closed is reported only once no item can
  // follow.
  EXPECT_EQ(st, RecvStatus::Timeout);
}

TEST(BoundedQueue, BlockedSenderFailsSoonAfterReceiverIsDropped) {
  auto [tx, rx] = bounded_channel<int>(1);
  ASSERT_TRUE(tx.send(1));
  // Starts as true so that a false can come only from the failed send. The time in woke needs no
  // atomic, as it is read after join.
  std::atomic<bool> result{true};
  std::chrono::steady_clock::time_point woke;
  std::thread sender([&, tx = tx]() mutable {
    result = tx.send(2);  // blocks: full
    woke = std::chrono::steady_clock::now();
  });
  // Gives the thread time to block in send, so that close has a waiting sender to wake.
  std::this_thread::sleep_for(30ms);
  auto dropped = std::chrono::steady_clock::now();
  rx.close();
  sender.join();
  EXPECT_FALSE(result);
  EXPECT_LT(woke - dropped, 100ms);
  EXPECT_EQ(tx.try_send(3), SendStatus::Closed);
}

TEST(BoundedQueue, QueuedItemsStayReadableAfterSendersClose) {
  auto [tx, rx] = bounded_channel<std::string>(4);
  tx.send("a");
  tx.send("b");
  { auto moved = std::move(tx); }  // last sender gone
  EXPECT_EQ(rx.recv(), "a");
  RecvStatus st;
  EXPECT_EQ(rx.recv_for(10ms, &st), "b");
  EXPECT_EQ(st, RecvStatus::Item);
  EXPECT_FALSE(rx.recv_for(10ms, &st));
  EXPECT_EQ(st, RecvStatus::Closed);
  EXPECT_FALSE(rx.recv());
}

TEST(BoundedQueue, RecvUntilPrefersAReadyItemOverTheDeadline) {
  auto [tx, rx] = bounded_channel<int>(1);
  tx.send(7);
  RecvStatus st;
  // A deadline already in the past: the ready item still wins.
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() - 1s, &st), 7);
  EXPECT_EQ(st, RecvStatus::Item);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(rx.recv_until(t0 + 20ms, &st));
  EXPECT_EQ(st, RecvStatus::Timeout);
  // The bound is 1 ms under the 20 ms deadline, which leaves a little slack.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 19ms);
}

// With room for 2 of the 20000 items, the two sides have to keep waiting for each other; a lost
// wakeup would hang a join, and a lost or doubled item would change the sum. The producer owns the
// last sender, so the channel closes when its thread ends. That ends the coroutine's loop, and
// io.run returns for want of work.
TEST(BoundedQueue, CoroutinesAndThreadsMeetWithoutLostWakeups) {
  asio::io_context io;
  auto [tx, rx] = bounded_channel<int>(2);
  constexpr int kCount = 20000;
  long long sum = 0;
  asio::co_spawn(
      io,
      [](vorn::Receiver<int> rx, long long& sum) -> asio::awaitable<void> {
        while (auto v = co_await rx.async_recv()) sum += *v;
      }(std::move(rx), sum),
      asio::detached);
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 1; i <= kCount; ++i) ASSERT_TRUE(tx.send(i));
  });
  std::thread runner([&] { io.run(); });
  producer.join();
  runner.join();
  EXPECT_EQ(sum, static_cast<long long>(kCount) * (kCount + 1) / 2);
}

TEST(BoundedQueue, AsyncSendWaitsForRoomAndCancelledWaitLeavesNoTrace) {
  asio::io_context io;
  auto [tx, rx] = bounded_channel<int>(1);
  // Fills the only slot, so the async_send below has to wait.
  tx.send(1);
  asio::cancellation_signal cancel;
  bool cancelled = false;
  asio::co_spawn(
      io, [](vorn::Sender<int> tx) -> asio::awaitable<void> { co_await tx.async_send(2); }(tx),
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr ep) { cancelled = ep != nullptr; }));
  io.run_for(20ms);
  cancel.emit(asio::cancellation_type::terminal);
  io.restart();
  io.run_for(20ms);
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_FALSE(rx.try_recv());  // the cancelled send never landed

  bool sent = false;
  asio::co_spawn(
      io, [](vorn::Sender<int> tx, bool& sent) -> asio::awaitable<void> { sent = co_await tx.async_send(3); }(tx, sent),
      asio::detached);
  io.restart();
  io.run_for(20ms);
  EXPECT_TRUE(sent);
  EXPECT_EQ(rx.try_recv(), 3);
}
