// The runners against the stand-in platform in-process, where the objects they build can
// be inspected: descriptions handed to the platform, teardown, idempotent stop.
#include "tap/Runners.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include "QueueCapture.h"
#include "platform/audio/sim/SimTapSystem.h"
#include "platform/capture/sim/SimShareableContent.h"
#include "platform/system/sim/SimProcessTable.h"
#include "platform/workspace/sim/SimWorkspace.h"

using namespace tiralo;
using namespace tiralo::tap;

namespace {

struct World {
  std::unique_ptr<audio::SimTapSystem> audio;
  std::unique_ptr<workspace::SimWorkspace> workspace;
  std::unique_ptr<capture::SimShareableContent> capture;
  std::unique_ptr<system::SimProcessTable> table;
  std::unique_ptr<TapPlatform> platform;
  explicit World(const std::string& taps) {
    std::string e;
    audio = audio::sim_tap_system_from_json(taps, e);
    workspace = workspace::sim_workspace_from_json(
        R"({"applications": [{"pid": 4242, "name": "Spotify"}]})", e);
    capture = capture::sim_screen_capture_from_json(
        R"({"applications": [{"pid": 4242, "name": "Spotify"}], "displays": [{"id": 3}]})", e);
    table = system::sim_process_table_from_json(
        R"({"selfPid": 900, "parentPid": 800, "lines": ["900 800 tiralo-app-audio-tap"]})", e);
    EXPECT_TRUE(audio && workspace && capture && table) << e;
    platform.reset(new TapPlatform{*audio, *workspace, *capture, *table});
  }
};

const char* kWorld = R"({
  "devices": [{"id": 50, "uid": "speakers", "outputStreams": [2]},
              {"id": 51, "uid": "uad", "outputStreams": [8], "preferredStereo": [3, 4]}],
  "defaultOutput": 50,
  "processes": [{"id": 100, "pid": 4242, "devices": [51], "running": true},
                {"id": 190, "pid": 900}, {"id": 180, "pid": 800}],
  "io": {"bufferFrames": 256}
})";

const std::regex kUuid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");

bool hasPrefixAndUuid(const std::string& uid, const std::string& prefix) {
  return uid.rfind(prefix, 0) == 0 && std::regex_match(uid.substr(prefix.size()), kUuid);
}

}  // namespace

// Catches a wrong aggregate description or tap description for the per-application runner,
// teardown that leaves objects behind, and a stop that is not idempotent.
TEST(ProcessTapRunner, DescriptionsAndTeardown) {
  World w(kWorld);
  test::QueueCapture q;
  testing::internal::CaptureStderr();
  auto runner = CoreAudioProcessTapRunner::create(*w.platform, 4242, "Spotify");
  EXPECT_EQ(runner->controlQueueLabel(), std::string(TIRALO_REVERSE_DNS) + ".apptap.control");
  ASSERT_TRUE(runner->start());
  auto c = w.audio->census();
  EXPECT_EQ(c.taps.size(), 1u);
  EXPECT_EQ(c.aggregates.size(), 1u);
  EXPECT_EQ(c.runningIOProcs, 1u);
  // Devices and running state on the one process object, the format on the tap.
  EXPECT_EQ(c.listeners, 3u);
  ASSERT_EQ(c.tapDescriptions.size(), 1u);
  EXPECT_EQ(c.tapDescriptions[0].kind, audio::TapKind::ProcessesOnDeviceStream);
  EXPECT_EQ(c.tapDescriptions[0].deviceUID, "uad");
  EXPECT_EQ(c.tapDescriptions[0].processes, std::vector<audio::ObjectID>{100});
  const auto& a = c.aggregateDescriptions.at(0);
  EXPECT_EQ(a.name, "Tiralo Process Tap (Spotify)");
  EXPECT_TRUE(hasPrefixAndUuid(a.uid, std::string(TIRALO_REVERSE_DNS) + ".apptap.")) << a.uid;
  EXPECT_EQ(a.master, "uad");
  EXPECT_EQ(a.subdevices, std::vector<std::string>{"uad"});
  ASSERT_EQ(a.taps.size(), 1u);
  EXPECT_EQ(a.taps[0].drift, 1);
  EXPECT_FALSE(a.taps[0].uid.empty());
  EXPECT_EQ(a.isPrivate, 1);
  runner->stop();
  runner->stop();
  c = w.audio->census();
  EXPECT_TRUE(c.taps.empty());
  EXPECT_TRUE(c.aggregates.empty());
  EXPECT_EQ(c.ioProcs, 0u);
  EXPECT_EQ(c.listeners, 0u);
  testing::internal::GetCapturedStderr();
}

// Catches a failed start leaving objects behind (reverse-order teardown) and stop after it.
TEST(ProcessTapRunner, FailedStartLeavesNothing) {
  for (const char* call : {"createAggregateDevice", "createIOProcID", "deviceStart"}) {
    World w(std::string(kWorld).replace(
        std::string(kWorld).rfind('}'), 1,
        std::string(R"(, "failures": [{"call": ")") + call + R"(", "status": -1}]})"));
    testing::internal::CaptureStderr();
    auto runner = CoreAudioProcessTapRunner::create(*w.platform, 4242, "Spotify");
    EXPECT_FALSE(runner->start()) << call;
    runner->stop();
    testing::internal::GetCapturedStderr();
    auto c = w.audio->census();
    EXPECT_TRUE(c.taps.empty()) << call;
    EXPECT_TRUE(c.aggregates.empty()) << call;
    EXPECT_EQ(c.ioProcs, 0u) << call;
    EXPECT_EQ(c.listeners, 0u) << call;
    EXPECT_EQ(c.tapDescriptions.size(), 2u) << call;  // device pair, then the mixdown
  }
}

// Catches the device and global runners' descriptions: exclusion lists, kinds, names, UIDs.
TEST(DeviceAndGlobalRunners, Descriptions) {
  World w(kWorld);
  testing::internal::CaptureStderr();
  {
    CoreAudioDeviceOutputTapRunner device(*w.platform, "uad", "3-4");
    ASSERT_TRUE(device.start());
    CoreAudioGlobalTapRunner global(*w.platform);
    ASSERT_TRUE(global.start());
    auto c = w.audio->census();
    ASSERT_EQ(c.tapDescriptions.size(), 2u);
    EXPECT_EQ(c.tapDescriptions[0].kind, audio::TapKind::ExcludingProcessesOnDeviceStream);
    EXPECT_EQ(c.tapDescriptions[0].deviceUID, "uad");
    EXPECT_EQ(c.tapDescriptions[0].processes, (std::vector<audio::ObjectID>{180, 190}));
    EXPECT_EQ(c.tapDescriptions[1].kind, audio::TapKind::StereoGlobalExcludingProcesses);
    EXPECT_EQ(c.aggregateDescriptions[0].name, "Tiralo Device Output Tap");
    EXPECT_TRUE(hasPrefixAndUuid(c.aggregateDescriptions[0].uid,
                                 std::string(TIRALO_REVERSE_DNS) + ".devicetap."));
    EXPECT_EQ(c.aggregateDescriptions[1].name, "Tiralo Global Tap");
    EXPECT_EQ(c.aggregateDescriptions[1].master, "speakers");
    EXPECT_TRUE(hasPrefixAndUuid(c.aggregateDescriptions[1].uid,
                                 std::string(TIRALO_REVERSE_DNS) + ".gtap."));
    device.stop();
    device.stop();
  }  // the global runner stops when destroyed
  testing::internal::GetCapturedStderr();
  auto c = w.audio->census();
  EXPECT_TRUE(c.taps.empty());
  EXPECT_TRUE(c.aggregates.empty());
  EXPECT_EQ(c.ioProcs, 0u);
}

// Catches the screen-capture stream asked for the wrong filter or configuration.
TEST(ScreenCaptureRunner, FilterAndConfiguration) {
  World w(kWorld);
  test::QueueCapture q;
  testing::internal::CaptureStderr();
  auto* runner = new ScreenCaptureKitAudioTapRunner(*w.platform, 4242);
  EXPECT_EQ(runner->start(), std::nullopt);
  auto r = w.capture->record();
  ASSERT_TRUE(r.created);
  EXPECT_EQ(r.filter.display.displayID, 3u);
  ASSERT_EQ(r.filter.includedApplications.size(), 1u);
  EXPECT_EQ(r.filter.includedApplications[0].processID, 4242);
  EXPECT_TRUE(r.filter.exceptedWindows.empty());
  EXPECT_TRUE(r.configuration.capturesAudio);
  EXPECT_EQ(r.configuration.sampleRate, 48000);
  EXPECT_EQ(r.configuration.channelCount, 2);
  EXPECT_TRUE(r.configuration.excludesCurrentProcessAudio);
  EXPECT_EQ(r.configuration.width, 4u);
  EXPECT_EQ(r.configuration.height, 4u);
  EXPECT_EQ(r.configuration.minimumFrameIntervalValue, 1);
  EXPECT_EQ(r.configuration.minimumFrameIntervalTimescale, 1);
  EXPECT_EQ(r.audioQueueLabel, "tiralo.tap.audio");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  delete runner;
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "READY: ScreenCaptureKit Audio Tap active for Spotify (PID 4242) at 48000 Hz Stereo "
            "Float32\n");
  EXPECT_FALSE(q.packets().empty());
}

namespace {

// Any of the three tap runners behind one face.
struct AnyRunner {
  std::shared_ptr<CoreAudioProcessTapRunner> app;
  std::unique_ptr<CoreAudioDeviceOutputTapRunner> device;
  std::unique_ptr<CoreAudioGlobalTapRunner> global;
  bool start() { return app ? app->start() : device ? device->start() : global->start(); }
  void stop() {
    if (app) app->stop();
    if (device) device->stop();
    if (global) global->stop();
  }
  void destroy() {
    app.reset();
    device.reset();
    global.reset();
  }
};

struct RunnerKind {
  const char* name;
  size_t listeners;  // while capturing
  std::string (*ready)(uint32_t rate);
  const char* rebuilt;
};

const RunnerKind kRunnerKinds[] = {
    {"app", 3,
     [](uint32_t rate) {
       return "READY: CoreAudio Process Tap active for Spotify (PID 4242) at " +
              std::to_string(rate) +
              " Hz Stereo Float32 (Strict App Isolation) [Device uad L:3 R:4]";
     },
     "INFO: App capture rebuilt after a sample rate change."},
    {"device", 1,
     [](uint32_t rate) {
       return "READY: Multichannel Device Output Tap active on uad [Channels L:3 R:4] at " +
              std::to_string(rate) + " Hz";
     },
     "INFO: Device output capture rebuilt after a sample rate change."},
    {"global", 1,
     [](uint32_t rate) {
       return "READY: CoreAudio Global Tap active on speakers at " + std::to_string(rate) +
              " Hz Stereo Float32 (Excluding Tiralo)";
     },
     "INFO: Global capture rebuilt after a sample rate change."},
};

AnyRunner makeRunner(const std::string& kind, TapPlatform& platform) {
  AnyRunner r;
  if (kind == "app")
    r.app = CoreAudioProcessTapRunner::create(platform, 4242, "Spotify");
  else if (kind == "device")
    r.device = std::make_unique<CoreAudioDeviceOutputTapRunner>(platform, "uad", "3-4");
  else
    r.global = std::make_unique<CoreAudioGlobalTapRunner>(platform);
  return r;
}

void setTapRate(audio::SimTapSystem& audio, double rate) {
  audio::SimTapEvent e;
  e.kind = audio::SimTapEvent::Kind::SetTapRate;
  e.rate = rate;
  audio.apply(e);
}

template <typename F>
bool waitFor(F done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    out.push_back(text.substr(at, nl - at));
  return out;
}

std::vector<std::string> readyLines(const std::vector<std::string>& all) {
  std::vector<std::string> out;
  for (const auto& l : all)
    if (l.rfind("READY:", 0) == 0) out.push_back(l);
  return out;
}

// The rates of the packets written while the time passes, read every 50 ms so that the pipe
// never fills (a full pipe would hold old packets back in the queue).
std::vector<uint32_t> packetRatesFor(test::QueueCapture& q, std::chrono::milliseconds time) {
  std::vector<uint32_t> out;
  const auto end = std::chrono::steady_clock::now() + time;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (const auto& p : q.packets()) out.push_back(p.header.sampleRate);
  } while (std::chrono::steady_clock::now() < end);
  return out;
}

}  // namespace

// Catches a runner that keeps marking packets with the rate it started at after the tap's
// rate changed (audio at 44.1 kHz read as 48 kHz), a rebuild without its lines, a burst of
// format notifications rebuilding more than once, and the old tap's listener left behind.
TEST(TapRunnerRateChange, RebuildsOnceAndAnnouncesTheNewRate) {
  for (const RunnerKind& kind : kRunnerKinds) {
    SCOPED_TRACE(kind.name);
    World w(kWorld);
    test::QueueCapture q;
    testing::internal::CaptureStderr();
    AnyRunner runner = makeRunner(kind.name, *w.platform);
    ASSERT_TRUE(runner.start());
    const auto before = packetRatesFor(q, std::chrono::milliseconds(50));
    EXPECT_FALSE(before.empty());
    EXPECT_EQ(std::count(before.begin(), before.end(), 48000u), ptrdiff_t(before.size()));

    // Two changes within the 300 ms: one rebuild, at the rate the tap reports by then.
    setTapRate(*w.audio, 96000);
    setTapRate(*w.audio, 44100);
    EXPECT_TRUE(waitFor(
        [&] {
          q.packets();  // what the old tap still delivers
          auto c = w.audio->census();
          return c.tapDescriptions.size() == 2 && c.runningIOProcs == 1;
        },
        std::chrono::seconds(3)));
    q.packets();
    // As long as a second rebuild would take: every packet now comes from the new tap.
    const auto after = packetRatesFor(q, std::chrono::milliseconds(400));
    EXPECT_FALSE(after.empty());
    EXPECT_EQ(std::count(after.begin(), after.end(), 44100u), ptrdiff_t(after.size()));

    auto c = w.audio->census();
    EXPECT_EQ(c.tapDescriptions.size(), 2u);
    EXPECT_EQ(c.taps.size(), 1u);
    EXPECT_EQ(c.aggregates.size(), 1u);
    EXPECT_EQ(c.listeners, kind.listeners);
    runner.stop();
    c = w.audio->census();
    EXPECT_TRUE(c.taps.empty());
    EXPECT_TRUE(c.aggregates.empty());
    EXPECT_EQ(c.ioProcs, 0u);
    EXPECT_EQ(c.listeners, 0u);

    const auto all = lines(testing::internal::GetCapturedStderr());
    EXPECT_EQ(readyLines(all), (std::vector<std::string>{kind.ready(48000), kind.ready(44100)}));
    const auto second = std::find(all.begin(), all.end(), kind.ready(44100));
    ASSERT_NE(second, all.end());
    ASSERT_NE(second, all.begin());
    EXPECT_EQ(*(second - 1), kind.rebuilt);
  }
}

// Catches a teardown or a new READY line for a format notification that does not change
// the rate, or that reports a rate outside 8000..192000 (the packets keep their rate).
TEST(TapRunnerRateChange, SameOrUnusableRateChangesNothing) {
  for (const RunnerKind& kind : kRunnerKinds) {
    SCOPED_TRACE(kind.name);
    World w(kWorld);
    test::QueueCapture q;
    testing::internal::CaptureStderr();
    AnyRunner runner = makeRunner(kind.name, *w.platform);
    ASSERT_TRUE(runner.start());
    std::vector<uint32_t> rates;
    for (double rate : {48000.0, 4000.0}) {
      setTapRate(*w.audio, rate);
      const auto more = packetRatesFor(q, std::chrono::milliseconds(450));
      rates.insert(rates.end(), more.begin(), more.end());
      auto c = w.audio->census();
      EXPECT_EQ(c.tapDescriptions.size(), 1u) << rate;
      EXPECT_EQ(c.runningIOProcs, 1u) << rate;
    }
    EXPECT_FALSE(rates.empty());
    EXPECT_EQ(std::count(rates.begin(), rates.end(), 48000u), ptrdiff_t(rates.size()));
    runner.stop();
    const auto all = lines(testing::internal::GetCapturedStderr());
    EXPECT_EQ(readyLines(all), std::vector<std::string>{kind.ready(48000)});
    for (const auto& l : all) EXPECT_EQ(l.find("rebuilt"), std::string::npos) << l;
  }
}

// Catches a rebuild that was pending when the runner stopped (or was destroyed) and then
// builds a tap again, or a stop that leaves the format listener behind.
TEST(TapRunnerRateChange, StopDuringAPendingRebuild) {
  for (const RunnerKind& kind : kRunnerKinds)
    for (bool destroy : {false, true}) {
      SCOPED_TRACE(std::string(kind.name) + (destroy ? " destroyed" : " stopped"));
      World w(kWorld);
      test::QueueCapture q;
      testing::internal::CaptureStderr();
      AnyRunner runner = makeRunner(kind.name, *w.platform);
      ASSERT_TRUE(runner.start());
      setTapRate(*w.audio, 44100);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // notified, not rebuilt
      if (destroy)
        runner.destroy();
      else
        runner.stop();
      auto c = w.audio->census();
      EXPECT_TRUE(c.taps.empty());
      EXPECT_TRUE(c.aggregates.empty());
      EXPECT_EQ(c.ioProcs, 0u);
      EXPECT_EQ(c.listeners, 0u);
      std::this_thread::sleep_for(std::chrono::milliseconds(400));  // past the rebuild's time
      c = w.audio->census();
      EXPECT_EQ(c.tapDescriptions.size(), 1u);
      EXPECT_TRUE(c.taps.empty());
      runner.destroy();
      const auto all = lines(testing::internal::GetCapturedStderr());
      EXPECT_EQ(readyLines(all), std::vector<std::string>{kind.ready(48000)});
    }
}
