// Where in a graph cycle a message due at a given time is written.
#include <gtest/gtest.h>

#include "platform/midi/pipewire/PipeWireMidiService.h"

namespace tiralo::midi {
namespace {

struct OffsetCase {
  uint64_t due;
  uint64_t start;
  uint64_t cycleNs;
  uint32_t samples;
  uint32_t offset;
};

// Catches offsets off by a cycle, rounded up past the due time, or beyond the cycle's end.
TEST(CycleOffset, PlacesMessagesAtTheirSample) {
  const uint64_t t = 1'000'000'000'000;
  const uint64_t q1024 = 21'333'333;  // 1024 samples at 48 kHz
  const OffsetCase cases[] = {
      {t, t, q1024, 1024, 0},                          // at the start
      {t - 5'000'000, t, q1024, 1024, 0},              // late: at once
      {t + 10'000'000, t, q1024, 1024, 480},           // 10 ms = 480 samples
      {t + 20'833, t, q1024, 1024, 0},                 // just under one sample
      {t + 20'834, t, q1024, 1024, 1},                 // one sample
      {t + q1024 - 1, t, q1024, 1024, 1023},           // last sample
      {t + q1024 + 50'000'000, t, q1024, 1024, 1023},  // beyond the cycle: clamped
      {t + 2'666'666, t, 5'333'333, 256, 127},         // quantum 256
      {t + 1000, t, 0, 1024, 0},                       // no clock yet
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cycle_offset(c.due, c.start, c.cycleNs, c.samples), c.offset)
        << "due-start " << int64_t(c.due - c.start) << " samples " << c.samples;
  }
}

}  // namespace
}  // namespace tiralo::midi
