#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hardware/DeviceWatch.h"

namespace tiralo {
namespace {

// One supervision pass: time, counters, probe result, and the fault expected after it.
struct Step {
  uint64_t now;
  uint64_t successes;
  uint64_t failures;
  int32_t alive;
  int32_t fault;
};

struct Story {
  const char* name;
  std::vector<Step> steps;
};

// Catches every misjudgement of a device's health: a fault too early, too late, the wrong
// reason, a probe not winning, or a fault that heals.
TEST(TiraloDeviceWatch, UpdateJudgesEachStory) {
  const Story stories[] = {
      {"healthy renders never fault",
       {{50, 1, 0, -1, 0}, {1000, 20, 0, 1, 0}, {5000, 100, 0, -1, 0}, {9000, 180, 0, 1, 0}}},
      {"a probe saying gone wins over healthy counters", {{50, 1, 0, -1, 0}, {500, 10, 0, 0, 1}}},
      {"a probe saying gone wins over failing renders", {{0, 0, 5, -1, 0}, {1500, 0, 40, 0, 1}}},
      {"failing renders for exactly 999 ms are tolerated, 1000 ms are not",
       {{0, 0, 0, -1, 0}, {999, 0, 20, -1, 0}, {1000, 0, 21, -1, 2}}},
      {"failures since the last success count from that success",
       {{100, 5, 0, -1, 0}, {600, 10, 3, -1, 0}, {1500, 10, 30, -1, 0}, {1601, 10, 31, -1, 2}}},
      {"a success resets the failing clock",
       {{0, 0, 5, -1, 0}, {900, 1, 20, -1, 0}, {1800, 1, 40, -1, 0}, {1901, 1, 41, -1, 2}}},
      {"failures then recovery is not a fault",
       {{0, 0, 10, -1, 0}, {500, 0, 20, -1, 0}, {900, 5, 20, -1, 0}, {3000, 60, 20, 1, 0}}},
      {"no callbacks at all: fault 3 at 2000 ms, not at 1999",
       {{0, 0, 0, -1, 0}, {1999, 0, 0, -1, 0}, {2000, 0, 0, -1, 3}}},
      {"callbacks that stop later: 2000 ms after the last one",
       {{100, 3, 0, -1, 0}, {500, 9, 0, -1, 0}, {2499, 9, 0, 1, 0}, {2500, 9, 0, -1, 3}}},
      {"an alive probe does not hide stopped callbacks", {{0, 0, 0, 1, 0}, {2100, 0, 0, 1, 3}}},
      {"the fault is sticky even when things recover",
       {{0, 0, 0, -1, 0}, {2000, 0, 0, -1, 3}, {2050, 50, 0, 1, 3}, {2100, 0, 0, 0, 3}}},
      {"the first fault found stays, later reasons do not replace it",
       {{0, 0, 0, -1, 0}, {1200, 0, 30, -1, 2}, {1300, 0, 30, 0, 2}, {5000, 0, 30, -1, 2}}},
  };
  for (const auto& story : stories) {
    TiraloDeviceWatch w;
    TiraloDeviceWatch_Init(&w, story.steps.front().now);
    for (size_t i = 0; i < story.steps.size(); ++i) {
      const Step& s = story.steps[i];
      EXPECT_EQ(TiraloDeviceWatch_Update(&w, s.now, s.successes, s.failures, s.alive), s.fault)
          << story.name << ", step " << i;
    }
    EXPECT_EQ(w.fault, story.steps.back().fault) << story.name;
  }
}

// Catches Init leaving stale state behind (a reused watch faulting at once).
TEST(TiraloDeviceWatch, InitResetsEveryField) {
  TiraloDeviceWatch w;
  std::memset(&w, 0x5A, sizeof w);
  TiraloDeviceWatch_Init(&w, 1234);
  EXPECT_EQ(w.lastSuccesses, 0u);
  EXPECT_EQ(w.lastTotal, 0u);
  EXPECT_EQ(w.failuresAtLastSuccess, 0u);
  EXPECT_EQ(w.lastSuccessMs, 1234u);
  EXPECT_EQ(w.lastProgressMs, 1234u);
  EXPECT_EQ(w.probeCountdown, 10);
  EXPECT_EQ(w.fault, 0);
}

// Catches a probe cadence other than every 10th supervision pass (about 500 ms).
TEST(TiraloDeviceWatch, ProbesOnEveryTenthCall) {
  TiraloDeviceWatch w;
  TiraloDeviceWatch_Init(&w, 0);
  std::string pattern;
  for (int i = 0; i < 30; ++i) pattern += TiraloDeviceWatch_ShouldProbeDevice(&w) ? 'P' : '.';
  EXPECT_EQ(pattern, ".........P.........P.........P");
}

// Catches a null watch being dereferenced or reporting a fault.
TEST(TiraloDeviceWatch, NullWatchDoesNothing) {
  TiraloDeviceWatch_Init(nullptr, 5);
  EXPECT_FALSE(TiraloDeviceWatch_ShouldProbeDevice(nullptr));
  EXPECT_EQ(TiraloDeviceWatch_Update(nullptr, 100000, 0, 1000, 0), 0);
}

// Catches a wrong reason text in the DEVICE_LOST line.
TEST(TiraloDeviceWatch, FaultReasonTexts) {
  struct {
    int32_t code;
    const char* text;
  } cases[] = {{1, "device no longer alive"},
               {2, "AudioUnitRender failing continuously"},
               {3, "IO callbacks stopped"},
               {0, "none"},
               {4, "none"},
               {-1, "none"}};
  for (const auto& c : cases) EXPECT_STREQ(TiraloDeviceWatch_FaultReason(c.code), c.text);
}

// Catches an older time (a caller's clock stepping back) being taken as "forever ago".
TEST(TiraloDeviceWatch, TimeBeforeTheLastChangeIsNotElapsedTime) {
  TiraloDeviceWatch w;
  TiraloDeviceWatch_Init(&w, 10000);
  EXPECT_EQ(TiraloDeviceWatch_Update(&w, 9000, 0, 5, -1), 0);
  EXPECT_EQ(TiraloDeviceWatch_Update(&w, 9500, 0, 6, -1), 0);
}

}  // namespace
}  // namespace tiralo
