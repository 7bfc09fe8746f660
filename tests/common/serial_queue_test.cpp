#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "common/SerialQueue.h"

using namespace tiralo;
using namespace std::chrono_literals;

// Catches blocks run out of order, delayed blocks run early, or two blocks at once.
TEST(SerialQueue, OrderDelayAndSerial) {
  SerialQueue q("test.queue");
  EXPECT_EQ(q.label(), "test.queue");
  std::mutex m;
  std::vector<int> order;
  std::atomic<int> inside{0};
  bool overlap = false;
  auto t0 = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration delayedAt{};
  auto add = [&](int v) {
    if (inside.fetch_add(1) != 0) overlap = true;
    std::this_thread::sleep_for(1ms);
    std::lock_guard<std::mutex> lock(m);
    order.push_back(v);
    inside.fetch_sub(1);
  };
  q.asyncAfter(100ms, [&] {
    delayedAt = std::chrono::steady_clock::now() - t0;
    add(99);
  });
  for (int i = 0; i < 20; ++i) q.async([&, i] { add(i); });
  std::this_thread::sleep_for(200ms);
  q.sync([] {});
  std::lock_guard<std::mutex> lock(m);
  ASSERT_EQ(order.size(), 21u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[size_t(i)], i);
  EXPECT_EQ(order.back(), 99);
  EXPECT_GE(delayedAt, 100ms);
  EXPECT_FALSE(overlap);
}

// Catches sync deadlocking when called from a block on the same queue, or not running on
// the queue.
TEST(SerialQueue, SyncInsideAndIsCurrent) {
  SerialQueue q("test.sync");
  bool inner = false, current = false;
  EXPECT_FALSE(q.isCurrent());
  q.sync([&] {
    current = q.isCurrent();
    q.sync([&] { inner = true; });
  });
  EXPECT_TRUE(current);
  EXPECT_TRUE(inner);
}

// Catches the destructor returning while a block still runs, or running dropped blocks.
TEST(SerialQueue, DestructorWaitsForRunningBlockAndDropsTheRest) {
  std::atomic<bool> finished{false}, dropped{true};
  {
    SerialQueue q("test.dtor");
    q.async([&] {
      std::this_thread::sleep_for(100ms);
      finished = true;
    });
    q.async([&] { dropped = false; });
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(finished.load());
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(dropped.load());
}

// Catches a queue destroyed from its own block crashing or hanging.
TEST(SerialQueue, DestroyedFromItsOwnBlock) {
  auto* q = new SerialQueue("test.self");
  std::atomic<bool> done{false};
  q->async([&] {
    delete q;
    done = true;
  });
  for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(done.load());
}

// Catches the worker reading a pending block's deadline after the destructor has dropped
// the block (a use after free that the sanitizer tree reports): a queue destroyed while its
// worker waits for a delayed block, as a runner destroyed with a rebuild scheduled.
TEST(SerialQueue, DestroyedWhileWaitingForADelayedBlock) {
  std::atomic<bool> ran{false};
  for (int i = 0; i < 20; ++i) {
    {
      SerialQueue q("test.pending");
      q.asyncAfter(std::chrono::milliseconds(300), [&] { ran = true; });
      std::this_thread::sleep_for(5ms);  // the worker is waiting for the deadline
    }
    std::this_thread::sleep_for(5ms);  // the worker wakes and leaves
  }
  EXPECT_FALSE(ran.load());
}
