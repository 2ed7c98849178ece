// The API event broadcast: 64 texts kept, lag reports, late subscribers, no subscriber.
#include <gtest/gtest.h>

#include <thread>

#include "remote/broadcast.h"
#include "support/run_task.h"

using namespace vorn::remote;
using test_support::run_task;

namespace {

// Turns each outcome of a read into one string, so a single comparison checks both its kind and
// its content. The outer optional is empty when no text is waiting, which differs from a closed
// channel.
std::string text_of(const std::optional<EventRead>& r) {
  if (!r) return "<nothing>";
  if (auto* s = std::get_if<std::string>(&*r)) return *s;
  if (auto* l = std::get_if<Lagged>(&*r)) return "<lagged " + std::to_string(l->missed) + ">";
  return "<closed>";
}

}  // namespace

TEST(Broadcast, WithoutSubscriptionTextsAreDiscarded) {
  auto tx = EventSender::create();
  auto r = tx.publish("lost");
  // Without a subscription publish returns no value, and the text isn't kept for whoever
  // subscribes next.
  EXPECT_FALSE(r);
  auto sub = tx.subscribe();
  EXPECT_EQ(text_of(sub.try_recv()), "<nothing>");
  auto n = tx.publish("seen");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(text_of(sub.try_recv()), "seen");
}

TEST(Broadcast, KeepsSixtyFourAndReportsTheSixtyFifthAsALagOfOne) {
  auto tx = EventSender::create();
  auto full = tx.subscribe();
  auto over = tx.subscribe();
  // Both readers have 64 texts waiting now. Only full reads them, so over still needs t1 when t65
  // takes its place.
  for (int i = 1; i <= 64; ++i) ASSERT_TRUE(tx.publish("t" + std::to_string(i)));
  for (int i = 1; i <= 64; ++i) EXPECT_EQ(text_of(full.try_recv()), "t" + std::to_string(i));
  EXPECT_EQ(text_of(full.try_recv()), "<nothing>");

  ASSERT_TRUE(tx.publish("t65"));
  EXPECT_EQ(text_of(over.try_recv()), "<lagged 1>");
  // After the lag report reading goes on at the oldest text still kept, here t2.
  for (int i = 2; i <= 65; ++i) EXPECT_EQ(text_of(over.try_recv()), "t" + std::to_string(i));
  EXPECT_EQ(text_of(full.try_recv()), "t65");  // a reader that kept up never lags
}

TEST(Broadcast, LateSubscriberSeesOnlyLaterTextsAndBothSeeTheSameOrder) {
  auto tx = EventSender::create();
  auto early = tx.subscribe();
  ASSERT_TRUE(tx.publish("before"));
  auto late = tx.subscribe();
  // The result counts live subscriptions, early and late.
  ASSERT_EQ(*tx.publish("after"), 2u);
  EXPECT_EQ(text_of(early.try_recv()), "before");
  EXPECT_EQ(text_of(early.try_recv()), "after");
  EXPECT_EQ(text_of(late.try_recv()), "after");
  EXPECT_EQ(text_of(late.try_recv()), "<nothing>");
  {
    // The moved subscription ends with this block, which brings the count from 2 down to 1.
    auto gone = std::move(late);
  }
  EXPECT_EQ(*tx.publish("x"), 1u);
}

// Takes a pointer, so the subscription must outlive the task.
vorn::rt::Task<std::string> receive_one(EventSubscription* sub) {
  auto r = co_await sub->recv();
  co_return text_of(r);
}

TEST(Broadcast, AWaitingReaderWakesOnPublishAndSeesTheEndAfterTheLastSender) {
  auto tx = std::make_optional(EventSender::create());
  auto sub = tx->subscribe();
  std::thread publisher([&] {
    // The pause lets the reader start waiting first. The result is the same in either order,
    // because the subscription exists before the publish.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)tx->publish("woke");
  });
  EXPECT_EQ(run_task(receive_one(&sub)), "woke");
  publisher.join();

  (void)tx->publish("last");
  auto copy = *tx;
  tx.reset();
  EXPECT_EQ(text_of(sub.try_recv()), "last");
  EXPECT_EQ(text_of(sub.try_recv()), "<nothing>");  // a copy of the sender still lives
  copy = EventSender::create();                       // the old channel's last sender goes
  EXPECT_EQ(run_task(receive_one(&sub)), "<closed>");
}
