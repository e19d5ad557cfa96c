/*
 * Tests core::Channel, a bounded queue shared between threads. Send blocks while the queue is full
 * and TrySend refuses. SendDroppingOldest makes room by evicting the oldest value. Recv blocks
 * while the queue is empty and RecvFor gives up after a timeout. Close wakes every waiter, refuses
 * later sends and still hands out values already queued.
 */
#include "core/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

namespace core {
namespace {

using namespace std::chrono_literals;

// With capacity 2 the third TrySend fails until a Recv frees a slot, and values come out in the
// order they were sent.
TEST(Channel, FifoTrySendAndCapacity) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.Send(2));
  EXPECT_FALSE(ch.TrySend(3)) << "full";
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_TRUE(ch.TrySend(3));
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), 3);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

// A queue of which only the latest values matter (sprites waiting for a slow upload): the
// newest value always gets in, the oldest waiting one makes room.
TEST(Channel, SendDroppingOldestKeepsTheNewest) {
  Channel<int> ch(2);
  for (int v : {1, 2, 3, 4}) EXPECT_TRUE(ch.SendDroppingOldest(v));
  EXPECT_EQ(ch.Size(), 2u);
  EXPECT_EQ(ch.Recv(), 3);
  EXPECT_EQ(ch.Recv(), 4);
  ch.Close();
  // After Close even the dropping send refuses, and TryRecv finds nothing because both values were
  // already taken.
  EXPECT_FALSE(ch.SendDroppingOldest(5));
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

// timedOut tells apart the two nullopt results: it is set when the wait ran out and cleared when
// the channel was closed or a value arrived.
TEST(Channel, RecvForTellsTimeoutFromClose) {
  Channel<int> ch(1);
  bool timedOut = false;
  EXPECT_EQ(ch.RecvFor(5ms, &timedOut), std::nullopt);
  EXPECT_TRUE(timedOut);
  ch.Send(7);
  EXPECT_EQ(ch.RecvFor(5ms, &timedOut), 7);
  EXPECT_FALSE(timedOut);
  ch.Close();
  EXPECT_EQ(ch.RecvFor(10s, &timedOut), std::nullopt);
  EXPECT_FALSE(timedOut) << "a closed channel answers at once";
}

TEST(Channel, SendBlocksUntilRoomThenDelivers) {
  Channel<int> ch(1);
  ch.Send(1);
  std::atomic<bool> sent{false};
  std::jthread sender([&] {
    ch.Send(2);
    sent = true;
  });
  // The sleep only gives the sender time to block on the full queue; the flag shows it has not
  // returned yet.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent) << "the queue is full until a value is taken";
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  sender.join();
  EXPECT_TRUE(sent);
}

TEST(Channel, CloseWakesEveryWaiterAndKeepsQueuedValues) {
  Channel<int> full(1);
  full.Send(1);
  Channel<int> empty(1);
  // The latch holds the main thread until all three threads have started, before the channels are
  // closed.
  std::latch started(3);
  auto blockedSend = std::async(std::launch::async, [&] {
    started.count_down();
    return full.Send(2);
  });
  auto blockedRecv1 = std::async(std::launch::async, [&] {
    started.count_down();
    return empty.Recv();
  });
  auto blockedRecv2 = std::async(std::launch::async, [&] {
    started.count_down();
    return empty.Recv();
  });
  started.wait();
  std::this_thread::sleep_for(20ms);  // let them reach their waits; correctness does not depend on it
  full.Close();
  empty.Close();
  EXPECT_FALSE(blockedSend.get());
  EXPECT_EQ(blockedRecv1.get(), std::nullopt);
  EXPECT_EQ(blockedRecv2.get(), std::nullopt);
  EXPECT_EQ(full.Recv(), 1) << "values queued before the close are still delivered";
  EXPECT_EQ(full.Recv(), std::nullopt);
  EXPECT_FALSE(full.TrySend(3));
  full.Close();  // idempotent
}

TEST(Channel, ManyProducersOneConsumerLoseNothing) {
  Channel<int> ch(4);
  constexpr int kPer = 500;
  std::vector<std::jthread> producers;
  for (int p = 0; p < 4; p++)
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPer; i++) ch.Send(p * kPer + i);
    });
  long long sum = 0;
  for (int i = 0; i < 4 * kPer; i++) sum += *ch.Recv();
  const long long n = 4 * kPer;
  // The values 0 to 1999 are each sent once, so the sum must be n(n-1)/2 = 1999000; a lost or
  // repeated value changes it.
  EXPECT_EQ(sum, n * (n - 1) / 2);
}

}  // namespace
}  // namespace core
