// The PipeWire taps' pure rules: which stream ports a tap links onto which of its channels.
#include <gtest/gtest.h>

#include "platform/audio/pipewire/PipeWireTapRules.h"

namespace tiralo::audio::pw {
namespace {

// Catches a mixdown that puts a position on the wrong side (rear left is left, LFE both).
TEST(PipeWireTapRules, MixdownSides) {
  const struct {
    const char* channel;
    int side;
  } cases[] = {{"FL", 0}, {"FR", 1},  {"RL", 0},   {"RR", 1},   {"SL", 0},   {"FLC", 0}, {"FRC", 1},
               {"FC", 2}, {"LFE", 2}, {"MONO", 2}, {"AUX0", 0}, {"AUX3", 1}, {"UNK", 2}, {"", 2}};
  for (const auto& c : cases) EXPECT_EQ(mixdown_side(c.channel), c.side) << c.channel;
}

// Streams: 10 (pid 100: FL 11, FR 12) on device ports 91/92; 20 (pid 200, mono 21) on 92;
// 30 (owner not known yet: FL 31) on 91; 40 (no process: FL 41, FR 42) on 93/94.
std::vector<PlanStream> streams() {
  return {{10, true, 100, {{11, "FL"}, {12, "FR"}}},
          {20, true, 200, {{21, "MONO"}}},
          {30, false, 0, {{31, "FL"}}},
          {40, true, 0, {{41, "FL"}, {42, "FR"}}}};
}
const std::vector<PlanLink> kLinks = {{11, 91}, {12, 92}, {21, 92}, {31, 91}, {41, 93}, {42, 94}};

// Catches wrong selection (listed vs excluded, unknown owner linked) and wrong channels.
TEST(PipeWireTapRules, LinksPerKind) {
  using L = std::vector<PlannedLink>;
  const struct {
    const char* what;
    PlanTap tap;
    L want;
  } cases[] = {
      {"mixdown of 100", {TapKind::StereoMixdownOfProcesses, {100}, {}}, L{{11, 0}, {12, 1}}},
      {"mono goes to both sides",
       {TapKind::StereoMixdownOfProcesses, {200}, {}},
       L{{21, 0}, {21, 1}}},
      {"global without 100: 200 and the processless stream, never the unknown owner",
       {TapKind::StereoGlobalExcludingProcesses, {100}, {}},
       L{{21, 0}, {21, 1}, {41, 0}, {42, 1}}},
      // Device 91..94 as channels 1..4: each port to the channel of the port it feeds.
      {"100 on the device",
       {TapKind::ProcessesOnDeviceStream, {100}, {91, 92, 93, 94}},
       L{{11, 0}, {12, 1}}},
      {"device without 100",
       {TapKind::ExcludingProcessesOnDeviceStream, {100}, {91, 92, 93, 94}},
       L{{21, 1}, {41, 2}, {42, 3}}},
      {"channels 3-4 of a device fed by the processless stream only",
       {TapKind::ExcludingProcessesOnDeviceStream, {}, {0, 0, 93, 94}},
       L{{41, 2}, {42, 3}}},
      {"a listed pid of 0 selects nothing", {TapKind::StereoMixdownOfProcesses, {0}, {}}, L{}},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_tap_links(c.tap, streams(), kLinks), c.want) << c.what;
}

// Catches a version check that compares text or ignores the micro number.
TEST(PipeWireTapRules, VersionAtLeast) {
  EXPECT_TRUE(version_at_least("0.3.44", 0, 3, 44));
  EXPECT_TRUE(version_at_least("0.3.65", 0, 3, 44));
  EXPECT_TRUE(version_at_least("1.0.1", 0, 3, 44));
  EXPECT_FALSE(version_at_least("0.3.43", 0, 3, 44));
  EXPECT_FALSE(version_at_least("0.2.99", 0, 3, 44));
  EXPECT_FALSE(version_at_least("", 0, 3, 44));
  EXPECT_FALSE(version_at_least("abc", 0, 3, 44));
}

}  // namespace
}  // namespace tiralo::audio::pw
