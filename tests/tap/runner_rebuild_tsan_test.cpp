// The runners under ThreadSanitizer: the application's output device (or every tap's rate)
// flips every 70 ms, so rebuilds keep running on the control queue while the IO thread
// delivers and the test stops the runner at ever different moments. Stop must never
// interleave with a rebuild: once stop() has returned nothing is left built and nothing is
// built again.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "QueueCapture.h"
#include "platform/audio/sim/SimTapSystem.h"
#include "platform/capture/sim/SimShareableContent.h"
#include "platform/system/sim/SimProcessTable.h"
#include "platform/workspace/sim/SimWorkspace.h"
#include "tap/Runners.h"

using namespace tiralo;
using namespace tiralo::tap;
using namespace std::chrono_literals;

namespace {

std::string flippingWorld() {
  std::string events;
  for (int i = 0; i < 60; ++i)
    events += std::string(i ? "," : "") + R"({"atMs": )" + std::to_string(20 + 70 * i) +
              R"(, "kind": "setProcessDevices", "process": 100, "devices": [)" +
              (i % 2 ? "50" : "51") + "]}";
  return R"({
    "devices": [{"id": 50, "uid": "speakers", "outputStreams": [2]},
                {"id": 51, "uid": "uad", "outputStreams": [8], "preferredStereo": [3, 4]}],
    "defaultOutput": 50,
    "processes": [{"id": 100, "pid": 4242, "devices": [50], "running": true}],
    "io": {"bufferFrames": 64},
    "events": [)" +
         events + "]}";
}

}  // namespace

// Catches a rebuild that runs after or during stop() and leaves a tap, an aggregate device
// or a running IO procedure behind, and data races between rebuild, IO and stop.
TEST(RunnerRebuildTsan, StopNeverInterleavesWithRebuild) {
  test::QueueCapture q;
  int rounds_with_rebuild = 0;
  for (int round = 0; round < 6; ++round) {
    std::string e;
    auto audio = audio::sim_tap_system_from_json(flippingWorld(), e);
    auto ws = workspace::sim_workspace_from_json("", e);
    auto cap = capture::sim_screen_capture_from_json("", e);
    auto table = system::sim_process_table_from_json(R"({"lines": []})", e);
    ASSERT_TRUE(audio && ws && cap && table) << e;
    TapPlatform platform{*audio, *ws, *cap, *table};
    testing::internal::CaptureStderr();
    auto runner = CoreAudioProcessTapRunner::create(platform, 4242, "Flipper");
    ASSERT_TRUE(runner->start());
    std::this_thread::sleep_for(std::chrono::milliseconds(350 + 97 * round));
    runner->stop();
    auto c = audio->census();
    EXPECT_TRUE(c.taps.empty()) << round;
    EXPECT_TRUE(c.aggregates.empty()) << round;
    EXPECT_EQ(c.ioProcs, 0u) << round;
    const size_t built = c.tapDescriptions.size();
    std::this_thread::sleep_for(400ms);  // long enough for a pending rebuild to fire
    c = audio->census();
    EXPECT_EQ(c.tapDescriptions.size(), built) << round;
    EXPECT_TRUE(c.taps.empty()) << round;
    runner.reset();
    const std::string err = testing::internal::GetCapturedStderr();
    if (err.find("INFO: App capture rebuilt after an output device change.\n") != std::string::npos)
      ++rounds_with_rebuild;
  }
  EXPECT_GT(rounds_with_rebuild, 0);
  EXPECT_FALSE(q.packets().empty());
}

namespace {

std::string rateFlippingWorld() {
  std::string events;
  for (int i = 0; i < 60; ++i)
    events += std::string(i ? "," : "") + R"({"atMs": )" + std::to_string(20 + 70 * i) +
              R"(, "kind": "setTapRate", "rate": )" + (i % 2 ? "48000" : "44100") + "}";
  return R"({
    "devices": [{"id": 50, "uid": "speakers", "outputStreams": [2]}],
    "defaultOutput": 50,
    "processes": [{"id": 100, "pid": 4242, "devices": [50], "running": true}],
    "io": {"bufferFrames": 64},
    "events": [)" +
         events + "]}";
}

}  // namespace

// Catches a rate rebuild of any runner that races its IO thread (the rate it marks packets
// with) or its stop(), or builds again once stop() has returned.
TEST(RunnerRebuildTsan, RateRebuildsNeverInterleaveWithStop) {
  test::QueueCapture q;
  for (const std::string kind : {"app", "device", "global"}) {
    int roundsWithRebuild = 0;
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(kind + " " + std::to_string(round));
      std::string e;
      auto audio = audio::sim_tap_system_from_json(rateFlippingWorld(), e);
      auto ws = workspace::sim_workspace_from_json("", e);
      auto cap = capture::sim_screen_capture_from_json("", e);
      auto table = system::sim_process_table_from_json(R"({"lines": []})", e);
      ASSERT_TRUE(audio && ws && cap && table) << e;
      TapPlatform platform{*audio, *ws, *cap, *table};
      testing::internal::CaptureStderr();
      std::shared_ptr<CoreAudioProcessTapRunner> app;
      std::unique_ptr<CoreAudioDeviceOutputTapRunner> device;
      std::unique_ptr<CoreAudioGlobalTapRunner> global;
      if (kind == "app") {
        app = CoreAudioProcessTapRunner::create(platform, 4242, "Flipper");
        ASSERT_TRUE(app->start());
      } else if (kind == "device") {
        device = std::make_unique<CoreAudioDeviceOutputTapRunner>(platform, "speakers");
        ASSERT_TRUE(device->start());
      } else {
        global = std::make_unique<CoreAudioGlobalTapRunner>(platform);
        ASSERT_TRUE(global->start());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(350 + 97 * round));
      if (app) app->stop();
      if (device) device->stop();
      if (global) global->stop();
      auto c = audio->census();
      EXPECT_TRUE(c.taps.empty());
      EXPECT_TRUE(c.aggregates.empty());
      EXPECT_EQ(c.ioProcs, 0u);
      EXPECT_EQ(c.listeners, 0u);
      const size_t built = c.tapDescriptions.size();
      std::this_thread::sleep_for(400ms);  // long enough for a pending rebuild to fire
      EXPECT_EQ(audio->census().tapDescriptions.size(), built);
      app.reset();
      device.reset();
      global.reset();
      const std::string err = testing::internal::GetCapturedStderr();
      if (err.find("rebuilt after a sample rate change.\n") != std::string::npos)
        ++roundsWithRebuild;
    }
    EXPECT_GT(roundsWithRebuild, 0) << kind;
  }
  EXPECT_FALSE(q.packets().empty());
}
