#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "platform/effects/lv2/MessageRing.h"

namespace tiralo::effects {
namespace {

// Catches races, lost, reordered or torn messages between the audio thread and the worker,
// including messages that wrap around the end of the buffer.
TEST(MessageRingTsan, MessagesArriveWholeAndInOrder) {
  MessageRing ring(257);  // odd size: messages wrap at every offset
  constexpr uint32_t kCount = 20000;
  std::thread producer([&] {
    for (uint32_t i = 0; i < kCount;) {
      uint8_t msg[40];
      const uint32_t size = 4 + i % 36;
      std::memset(msg, int(i & 0xff), size);
      std::memcpy(msg, &i, 4);
      if (ring.write(msg, size))
        ++i;
      else
        std::this_thread::yield();
    }
  });
  std::vector<uint8_t> buf(ring.capacity());
  for (uint32_t want = 0; want < kCount;) {
    uint32_t size = 0;
    if (!ring.read(buf.data(), size)) {
      std::this_thread::yield();
      continue;
    }
    uint32_t got = 0;
    std::memcpy(&got, buf.data(), 4);
    ASSERT_EQ(got, want);
    ASSERT_EQ(size, 4 + want % 36);
    for (uint32_t k = 4; k < size; ++k) ASSERT_EQ(buf[k], uint8_t(want & 0xff));
    ++want;
  }
  producer.join();
  uint32_t size = 0;
  EXPECT_FALSE(ring.read(buf.data(), size));
}

// Catches a full ring that overwrites unread messages instead of refusing.
TEST(MessageRingTsan, RefusesWhenFull) {
  MessageRing ring(32);
  const uint8_t msg[12] = {};
  EXPECT_TRUE(ring.write(msg, 12));
  EXPECT_TRUE(ring.write(msg, 12));
  EXPECT_FALSE(ring.write(msg, 12));
}

}  // namespace
}  // namespace tiralo::effects
