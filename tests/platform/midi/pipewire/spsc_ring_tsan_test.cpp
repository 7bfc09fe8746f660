// The player-to-graph hand-over ring under ThreadSanitizer: a producer that changes threads
// under a shared lock (as the command reader and the player do) against one consumer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/midi/pipewire/SpscRing.h"

namespace tiralo::midi {
namespace {

struct Item {
  uint64_t seq;
  uint64_t check;  // derived from seq: a torn or stale slot shows up
  uint8_t bytes[3];
};

// Catches lost, duplicated, reordered or torn entries and data races between the two sides.
TEST(SpscRingTsan, EveryEntryOnceInOrder) {
  static SpscRing<Item, 64> ring;  // small, so it runs full and empty often
  constexpr uint64_t kTotal = 200000;
  std::mutex producerLock;
  std::atomic<uint64_t> next{0};
  auto produce = [&] {
    for (;;) {
      std::lock_guard<std::mutex> lock(producerLock);
      const uint64_t seq = next.load(std::memory_order_relaxed);
      if (seq == kTotal) return;
      Item item{seq, seq * 2654435761u, {uint8_t(seq), uint8_t(seq >> 8), uint8_t(seq >> 16)}};
      if (ring.push(item)) next.store(seq + 1, std::memory_order_relaxed);
    }
  };
  std::thread a(produce), b(produce);
  uint64_t expected = 0;
  bool ok = true;
  while (expected < kTotal && ok) {
    Item item;
    if (!ring.pop(item)) {
      std::this_thread::yield();
      continue;
    }
    ok = item.seq == expected && item.check == expected * 2654435761u &&
         item.bytes[0] == uint8_t(expected) && item.bytes[2] == uint8_t(expected >> 16);
    ++expected;
  }
  a.join();
  b.join();
  EXPECT_TRUE(ok) << "at " << expected;
  EXPECT_EQ(expected, kTotal);
  Item extra;
  EXPECT_FALSE(ring.pop(extra));
}

// Catches a full ring that overwrites unread entries.
TEST(SpscRingTsan, FullRingRefuses) {
  SpscRing<Item, 4> ring;
  for (uint64_t i = 0; i < 4; ++i) EXPECT_TRUE(ring.push(Item{i, 0, {}}));
  EXPECT_FALSE(ring.push(Item{9, 0, {}}));
  Item item;
  ASSERT_TRUE(ring.pop(item));
  EXPECT_EQ(item.seq, 0u);
  EXPECT_TRUE(ring.push(Item{4, 0, {}}));
  EXPECT_EQ(ring.size(), 4u);
}

}  // namespace
}  // namespace tiralo::midi
