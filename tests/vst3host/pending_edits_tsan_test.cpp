// Edits handed from the main thread to the audio thread: an edit made while the audio thread
// holds the lock arrives in a later block; none is lost, duplicated or reordered.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "vst3host/PendingEdits.h"

using tiralo::vst3::Edit;
using tiralo::vst3::PendingEdits;

TEST(PendingEdits, EveryEditExactlyOnceInOrder) {
  PendingEdits edits;
  constexpr uint32_t kCount = 200000;
  std::atomic<bool> done{false};
  std::thread editor([&] {
    for (uint32_t i = 0; i < kCount; ++i) edits.add(i % 7, double(i));
    done = true;
  });
  std::vector<Edit> spare;
  spare.reserve(64);
  uint32_t next = 0;
  size_t busy = 0;
  while (!done || next < kCount) {
    if (!edits.tryTake(spare)) {
      ++busy;
      continue;
    }
    for (const Edit& e : spare) {
      ASSERT_EQ(e.value, double(next));
      ASSERT_EQ(e.id, next % 7);
      ++next;
    }
    spare.clear();
  }
  editor.join();
  EXPECT_TRUE(edits.tryTake(spare));
  EXPECT_TRUE(spare.empty());
  EXPECT_EQ(next, kCount);
  RecordProperty("busy", int(busy));
}
