#include "platform/stream/broker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace keldra::platform::stream {
namespace {

using namespace std::chrono_literals;

// Counts a queue's notifications, the way a reader without a thread learns of work.
struct Counted {
  std::shared_ptr<Queue> queue;
  std::shared_ptr<std::atomic<int>> notified = std::make_shared<std::atomic<int>>(0);

  explicit Counted(std::shared_ptr<Queue> q) : queue(std::move(q)) {
    queue->SetNotify([n = notified] { ++*n; });
  }
  std::vector<std::string> Drain() {
    std::vector<std::string> out;
    while (Message m = queue->Pop()) out.push_back(*m);
    return out;
  }
};

TEST(Broker, PublishWithoutSubscribersKeepsNothing) {
  Broker b;
  b.Publish("{\"a\":1}");
  Counted late(b.Subscribe());
  EXPECT_EQ(late.queue->Size(), 0u);
  EXPECT_EQ(*late.notified, 0);
  b.Publish("{\"a\":2}");
  EXPECT_EQ(late.Drain(), std::vector<std::string>{"{\"a\":2}"});
}

TEST(Broker, StalledReaderKeepsTheFirst64WhileOthersGetEverything) {
  Broker b;
  Counted stalled(b.Subscribe());
  Counted reader(b.Subscribe());
  std::vector<std::string> got;
  for (int i = 0; i < 100; ++i) {
    b.Publish(std::to_string(i));
    for (auto& m : reader.Drain()) got.push_back(m);
  }
  ASSERT_EQ(got.size(), 100u);
  EXPECT_EQ(got.back(), "99");

  ASSERT_EQ(stalled.queue->Size(), Queue::kCapacity);
  // Told once, when the first message landed; it has not popped since.
  EXPECT_EQ(*stalled.notified, 1);
  std::vector<std::string> held = stalled.Drain();
  ASSERT_EQ(held.size(), 64u);
  EXPECT_EQ(held.front(), "0");
  EXPECT_EQ(held.back(), "63");

  // Having caught up, it gets the next message again.
  b.Publish("100");
  EXPECT_EQ(stalled.Drain(), std::vector<std::string>{"100"});
  EXPECT_EQ(*stalled.notified, 2);
}

TEST(Broker, EverySubscriberHoldsTheSameBytes) {
  Broker b;
  auto q1 = b.Subscribe();
  auto q2 = b.Subscribe();
  b.Publish(std::string(4096, 'x'));
  Message m1 = q1->Pop();
  Message m2 = q2->Pop();
  ASSERT_TRUE(m1 && m2);
  EXPECT_EQ(m1.get(), m2.get());
}

TEST(Broker, CloseAllClosesOnceAndLeavesNothingToUnsubscribe) {
  Broker b;
  Counted a(b.Subscribe());
  Counted c(b.Subscribe());
  std::atomic<int> done_watchers{0};
  b.Done().Watch([&] { ++done_watchers; });
  b.Publish("last");
  EXPECT_FALSE(b.Done().Fired());

  b.CloseAll();
  EXPECT_TRUE(b.Done().Fired());
  EXPECT_TRUE(b.Done().WaitFor(0s));
  EXPECT_TRUE(a.queue->Closed());
  EXPECT_TRUE(c.queue->Closed());
  // One notification for the message, one for the end.
  EXPECT_EQ(*a.notified, 2);
  EXPECT_EQ(done_watchers, 1);

  b.CloseAll();
  b.Unsubscribe(a.queue);
  EXPECT_EQ(*a.notified, 2);
  EXPECT_EQ(done_watchers, 1);
  // What waited before the end can still be read; nothing arrives after it.
  b.Publish("after");
  EXPECT_EQ(a.Drain(), std::vector<std::string>{"last"});
}

TEST(Broker, SubscribeAfterCloseAllEndsAtOnce) {
  Broker b;
  b.CloseAll();
  auto q = b.Subscribe();
  EXPECT_TRUE(q->Closed());
  int notified = 0;
  q->SetNotify([&] { ++notified; });
  EXPECT_EQ(notified, 1);
  b.Publish("x");
  EXPECT_EQ(q->Pop(), nullptr);
  b.Unsubscribe(q);
  EXPECT_EQ(notified, 1);

  int watched = 0;
  EXPECT_EQ(b.Done().Watch([&] { ++watched; }), 0u);
  EXPECT_EQ(watched, 1);
}

TEST(Broker, UnsubscribeClosesOnceAndStopsDelivery) {
  Broker b;
  Counted a(b.Subscribe());
  b.Unsubscribe(a.queue);
  EXPECT_TRUE(a.queue->Closed());
  EXPECT_EQ(*a.notified, 1);
  b.Unsubscribe(a.queue);
  b.Unsubscribe(std::make_shared<Queue>());
  EXPECT_EQ(*a.notified, 1);
  b.Publish("x");
  EXPECT_EQ(a.queue->Pop(), nullptr);
  b.CloseAll();
  EXPECT_EQ(*a.notified, 1);
}

TEST(Signal, UnwatchedCallbackNeverRuns) {
  Signal s;
  int runs = 0;
  Signal::WatchID id = s.Watch([&] { ++runs; });
  EXPECT_NE(id, 0u);
  s.Unwatch(id);
  EXPECT_FALSE(s.WaitFor(1ms));
  s.Fire();
  s.Fire();
  EXPECT_EQ(runs, 0);
}

// Publishers, subscribers that come and go, and readers popping on notification all at once;
// run under ThreadSanitizer this is what checks the locking. Every reader sees its messages in
// publishing order and every queue ends closed.
TEST(Broker, ConcurrentPublishSubscribeAndClose) {
  Broker b;
  constexpr int kPublishers = 4;
  constexpr int kPerPublisher = 500;
  std::atomic<bool> stop{false};
  std::atomic<int> out_of_order{0};
  std::atomic<long> delivered{0};
  std::atomic<int> readers_ready{0};

  auto reader = [&] {
    std::vector<std::shared_ptr<Queue>> mine;
    while (!stop) {
      auto q = b.Subscribe();
      // Last sequence number seen per publisher; popping happens inside the notification, as a
      // thread-less reader does.
      auto last = std::make_shared<std::vector<int>>(kPublishers, -1);
      auto mu = std::make_shared<std::mutex>();
      std::weak_ptr<Queue> weak = q;
      q->SetNotify([weak, last, mu, &out_of_order, &delivered] {
        auto q = weak.lock();
        if (!q) return;
        std::lock_guard lock(*mu);
        while (Message m = q->Pop()) {
          int p = (*m)[0] - '0';
          int seq = std::stoi(m->substr(2));
          if (seq <= (*last)[p]) ++out_of_order;
          (*last)[p] = seq;
          ++delivered;
        }
      });
      mine.push_back(q);
      if (mine.size() == 1) ++readers_ready;
      if (mine.size() > 3) {
        b.Unsubscribe(mine.front());
        EXPECT_TRUE(mine.front()->Closed());
        mine.erase(mine.begin());
      }
      std::this_thread::yield();
    }
    for (auto& q : mine) b.Unsubscribe(q);
  };

  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) readers.emplace_back(reader);
  // On a loaded machine the publishers could otherwise finish before any reader has subscribed.
  while (readers_ready < 3) std::this_thread::yield();
  auto kept = b.Subscribe();
  std::vector<std::thread> publishers;
  for (int p = 0; p < kPublishers; ++p) {
    publishers.emplace_back([&b, p] {
      for (int i = 0; i < kPerPublisher; ++i)
        b.Publish(std::to_string(p) + ":" + std::to_string(i));
    });
  }
  for (auto& t : publishers) t.join();
  stop = true;
  for (auto& t : readers) t.join();
  std::thread closer([&] { b.CloseAll(); });
  b.CloseAll();
  closer.join();

  EXPECT_EQ(out_of_order, 0);
  EXPECT_GT(delivered, 0);
  EXPECT_TRUE(kept->Closed());
  EXPECT_EQ(kept->Size(), Queue::kCapacity);
  EXPECT_TRUE(b.Subscribe()->Closed());
}

}  // namespace
}  // namespace keldra::platform::stream
