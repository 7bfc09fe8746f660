// The PipeWire process taps against a private session: real tone-playing child processes
// as the applications, null sinks as the devices, and what a tap's IO procedure receives.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>

#include "platform/audio/pipewire/PipeWireTapSystem.h"
#include "tests/platform/audio/pipewire/TapCapture.h"
#include "tests/support/PwTestSupport.h"

namespace tiralo::audio {
namespace {

using namespace std::chrono_literals;
using pw::PipeWireTapSystem;
using testing::PwSession;
using testing::TapRecorder;
using testing::ToneNode;
using testing::ToneSpec;
using testing::wait_until;

// A tone generator's sines are exact to float rounding: a residual this small means one
// clean sine, nothing else mixed in, no sample lost or repeated.
constexpr double kCleanResidual = 2e-3;

class PipeWireTapsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session_.ok()) << session_.error();
    ASSERT_EQ(makeSink("taps.speakers", "[ FL FR ]"), 0);
    ASSERT_EQ(session_.run("pw-metadata -n default 0 default.configured.audio.sink "
                           "'{ \"name\": \"taps.speakers\" }' >/dev/null"),
              0);
    connect(PipeWireTapSystem::Options{});
  }
  void connect(PipeWireTapSystem::Options options) {
    sys_ = std::make_unique<PipeWireTapSystem>(options);
    std::string error;
    ASSERT_TRUE(sys_->connect(error)) << error;
    ASSERT_TRUE(sys_->processTapsSupported()) << sys_->serverVersion();
  }
  int makeSink(const std::string& name, const std::string& positions) {
    return session_.run(
        "pw-cli create-node adapter '{ factory.name=support.null-audio-sink "
        "node.name=" +
        name +
        " media.class=Audio/Sink object.linger=true "
        "audio.position=" +
        positions + " }' >/dev/null");
  }
  // A playing application: a tone-source output stream; tone on every channel.
  std::unique_ptr<ToneNode> player(const std::string& name, double freq,
                                   std::vector<std::string> extra = {}, unsigned channels = 2,
                                   std::vector<std::string> tones = {}) {
    ToneSpec source;
    source.name = name;
    source.channels = channels;
    if (tones.empty())
      for (unsigned c = 0; c < channels; ++c)
        tones.push_back(std::to_string(c) + ":" + std::to_string(freq) + ":0.4");
    source.tones = tones;
    source.extra = {"--playback"};
    source.extra.insert(source.extra.end(), extra.begin(), extra.end());
    auto node = std::make_unique<ToneNode>(source);
    EXPECT_TRUE(node->ready());
    return node;
  }
  // The process object of pid once it plays into a sink.
  ObjectID processOf(pid_t pid) {
    ObjectID object = 0;
    wait_until(
        [&] {
          std::vector<ObjectID> devices;
          return sys_->translatePIDToProcessObject(pid, object) == 0 && object != 0 &&
                 sys_->getProcessOutputDevices(object, devices) == 0 && !devices.empty();
        },
        5s);
    return object;
  }
  ObjectID deviceByUID(const std::string& uid) {
    ObjectID found = 0;
    wait_until(
        [&] {
          std::vector<ObjectID> devices;
          sys_->getDevices(devices);
          for (ObjectID d : devices) {
            std::string u;
            if (sys_->getDeviceUID(d, u) == 0 && u == uid) found = d;
          }
          return found != 0;
        },
        5s);
    return found;
  }
  // A tap with an aggregate and a started IO procedure recording into rec; torn down when it
  // goes (before the recorder, which is declared first), also when an assertion returns early.
  struct Running {
    PipeWireTapSystem* sys = nullptr;
    ObjectID tap = 0, agg = 0;
    IOProcID proc = 0;
    ~Running() {
      EXPECT_EQ(sys->destroyIOProcID(agg, proc), 0);
      EXPECT_EQ(sys->destroyAggregateDevice(agg), 0);
      EXPECT_EQ(sys->destroyProcessTap(tap), 0);
    }
  };
  std::unique_ptr<Running> start(const TapDescription& d, TapRecorder& rec) {
    auto r = std::make_unique<Running>();
    r->sys = sys_.get();
    EXPECT_EQ(sys_->createProcessTap(d, r->tap), 0);
    std::string uid;
    EXPECT_EQ(sys_->getTapUID(r->tap, uid), 0);
    AggregateDeviceDescription a{"Test Tap", "test.agg", "taps.speakers", {}, {{1, uid}}, 1};
    EXPECT_EQ(sys_->createAggregateDevice(a, r->agg), 0);
    EXPECT_EQ(sys_->createIOProcID(r->agg, TapRecorder::proc, &rec, r->proc), 0);
    EXPECT_EQ(sys_->deviceStart(r->agg, r->proc), 0);
    return r;
  }
  // Waits until rec has `frames` more frames than now.
  void record(TapRecorder& rec, size_t frames) {
    const size_t until = rec.frames() + frames;
    ASSERT_TRUE(wait_until([&] { return rec.frames() >= until; }, 5s));
  }
  double rate(ObjectID tap) {
    TapFormat f;
    EXPECT_EQ(sys_->getTapFormat(tap, f), 0);
    return f.sampleRate;
  }

  PwSession session_;
  std::unique_ptr<PipeWireTapSystem> sys_;
};

// Catches a tap that hears other applications, drops or repeats samples, or loses the
// process bookkeeping (PID, sink, running) of the application it taps.
TEST_F(PipeWireTapsTest, AppTapHearsOnlyItsApplication) {
  auto a = player("taps.a", 440);
  auto b = player("taps.b", 620);
  auto c = player("taps.c", 1000);
  const ObjectID pa = processOf(a->pid());
  ASSERT_NE(pa, 0u);
  int32_t pid = 0;
  ASSERT_EQ(sys_->getProcessPID(pa, pid), 0);
  EXPECT_EQ(pid, a->pid());
  std::vector<ObjectID> devices, list;
  ASSERT_EQ(sys_->getProcessOutputDevices(pa, devices), 0);
  EXPECT_EQ(devices, std::vector<ObjectID>{deviceByUID("taps.speakers")});
  uint32_t running = 0;
  ASSERT_EQ(sys_->getProcessIsRunningOutput(pa, running), 0);
  EXPECT_EQ(running, 1u);
  ASSERT_EQ(sys_->getProcessObjectList(list), 0);
  EXPECT_NE(std::find(list.begin(), list.end(), pa), list.end());

  TapRecorder rec(2);
  TapDescription d;
  d.kind = TapKind::StereoMixdownOfProcesses;
  d.processes = {pa};
  const auto r = start(d, rec);
  record(rec, 24000);  // linked and settled
  const size_t from = rec.frames();
  record(rec, 48000);
  const double hz = rate(r->tap);
  for (uint32_t ch = 0; ch < 2; ++ch) {
    const auto x = rec.channel(ch, from);
    EXPECT_NEAR(testing::peak(x), 0.4, 0.01) << "channel " << ch;
    EXPECT_LT(testing::sine_residual(x, 440, hz), kCleanResidual) << "channel " << ch;
    EXPECT_LT(testing::tone_level(x, 620, hz), 0.01);
    EXPECT_LT(testing::tone_level(x, 1000, hz), 0.01);
  }
  EXPECT_FALSE(rec.badLayout.load());
  EXPECT_EQ(rec.buffers.load(), 2u);  // planar: one mono buffer per channel
}

// Catches a tap that does not follow a tapped application's new stream, or one whose process
// ending turns into an error instead of silence.
TEST_F(PipeWireTapsTest, FollowsNewStreamsAndGoesSilentWhenTheAppEnds) {
  auto a = player("taps.a", 440, {"--second-tone", "880:0.3"});
  auto other = player("taps.other", 620);
  const ObjectID pa = processOf(a->pid());
  ASSERT_NE(pa, 0u);
  TapRecorder rec(2);
  TapDescription d;
  d.kind = TapKind::StereoMixdownOfProcesses;
  d.processes = {pa};
  const auto r = start(d, rec);
  record(rec, 24000);
  const double hz = rate(r->tap);
  EXPECT_LT(testing::tone_level(rec.channel(0, rec.frames() - 12000), 880, hz), 0.01);

  ASSERT_EQ(kill(a->pid(), SIGUSR2), 0);  // a second output stream of the same process
  ASSERT_TRUE(wait_until(
      [&] {
        return rec.frames() > 12000 &&
               testing::tone_level(rec.channel(0, rec.frames() - 12000), 880, hz) > 0.25;
      },
      5s));
  const auto both = rec.channel(0, rec.frames() - 12000);
  EXPECT_NEAR(testing::tone_level(both, 440, hz), 0.4, 0.05);
  EXPECT_LT(testing::tone_level(both, 620, hz), 0.01);

  const pid_t pid = a->pid();
  a->stop();
  ObjectID gone = 1;
  ASSERT_TRUE(wait_until(
      [&] { return sys_->translatePIDToProcessObject(pid, gone) == 0 && gone == 0; }, 2s));
  record(rec, 24000);
  const size_t from = rec.frames();
  const uint64_t calls = rec.calls.load();
  record(rec, 24000);  // still called: silence, not an error
  EXPECT_GT(rec.calls.load(), calls);
  EXPECT_EQ(testing::peak(rec.channel(0, from)), 0.0);
  EXPECT_EQ(testing::peak(rec.channel(1, from)), 0.0);
}

// Catches device taps that put a sink's channels on the wrong tap channels or mix other
// channels in, in both buffer layouts the IO procedures can ask for.
TEST_F(PipeWireTapsTest, DeviceTapKeepsTheSinksChannels) {
  for (const bool interleaved : {false, true}) {
    SCOPED_TRACE(interleaved ? "interleaved" : "planar");
    connect(PipeWireTapSystem::Options{interleaved});
    const std::string sink = interleaved ? "taps.quad.i" : "taps.quad.p";
    ASSERT_EQ(makeSink(sink, "[ AUX0 AUX1 AUX2 AUX3 ]"), 0);
    const ObjectID quad = deviceByUID(sink);
    ASSERT_NE(quad, 0u);
    std::vector<uint32_t> streams;
    ASSERT_EQ(sys_->getOutputStreamConfiguration(quad, streams), 0);
    EXPECT_EQ(streams, std::vector<uint32_t>{4});
    auto a = player("taps.quadplayer", 0, {"--target", sink, "--positions", "AUX0,AUX1,AUX2,AUX3"},
                    4, {"0:300:0.4", "1:500:0.4", "2:1000:0.4", "3:1500:0.4"});
    auto elsewhere = player("taps.stereo", 700);  // on taps.speakers: not on this device
    const ObjectID pa = processOf(a->pid());
    ASSERT_NE(pa, 0u);
    struct Case {
      TapKind kind;
      std::vector<ObjectID> processes;
    } cases[] = {{TapKind::ProcessesOnDeviceStream, {pa}},
                 {TapKind::ExcludingProcessesOnDeviceStream, {}}};
    for (const Case& c : cases) {
      TapRecorder rec(4);
      TapDescription d;
      d.kind = c.kind;
      d.processes = c.processes;
      d.deviceUID = sink;
      const auto r = start(d, rec);
      record(rec, 24000);
      const size_t from = rec.frames();
      record(rec, 24000);
      const double hz = rate(r->tap);
      const double tones[] = {300, 500, 1000, 1500};
      for (uint32_t ch = 0; ch < 4; ++ch) {
        const auto x = rec.channel(ch, from);
        EXPECT_NEAR(testing::peak(x), 0.4, 0.01) << "channel " << ch + 1;
        EXPECT_LT(testing::sine_residual(x, tones[ch], hz), kCleanResidual) << "channel " << ch + 1;
      }
      EXPECT_EQ(rec.buffers.load(), interleaved ? 1u : 4u);
      EXPECT_FALSE(rec.badLayout.load());
    }
  }
}

// Catches device taps that do not follow a stream the user moves: the tap of the old sink
// goes silent, the tap of the new one (made before the move) hears it from then on.
TEST_F(PipeWireTapsTest, DeviceTapsFollowAMovedStream) {
  ASSERT_EQ(makeSink("taps.other", "[ FL FR ]"), 0);
  ASSERT_NE(deviceByUID("taps.other"), 0u);
  auto a = player("taps.a", 440);
  const ObjectID pa = processOf(a->pid());
  ASSERT_NE(pa, 0u);
  TapRecorder onSpeakers(2), onOther(2);
  TapDescription d;
  d.kind = TapKind::ProcessesOnDeviceStream;
  d.processes = {pa};
  d.deviceUID = "taps.speakers";
  const auto speakers = start(d, onSpeakers);
  d.deviceUID = "taps.other";
  const auto other = start(d, onOther);
  record(onOther, 24000);
  EXPECT_EQ(testing::peak(onOther.channel(0)), 0.0);
  EXPECT_NEAR(testing::peak(onSpeakers.channel(0, onSpeakers.frames() - 12000)), 0.4, 0.01);

  ASSERT_EQ(session_.run("pw-metadata " + std::to_string(a->nodeId()) +
                         " target.object taps.other >/dev/null"),
            0);
  const ObjectID otherSink = deviceByUID("taps.other");
  ASSERT_TRUE(wait_until(
      [&] {
        std::vector<ObjectID> devices;
        return sys_->getProcessOutputDevices(pa, devices) == 0 &&
               devices == std::vector<ObjectID>{otherSink};
      },
      5s));
  record(onOther, 12000);  // settled
  const size_t fromOther = onOther.frames(), fromSpeakers = onSpeakers.frames();
  record(onOther, 24000);
  const double hz = rate(other->tap);
  EXPECT_NEAR(testing::peak(onOther.channel(0, fromOther)), 0.4, 0.01);
  EXPECT_LT(testing::sine_residual(onOther.channel(0, fromOther), 440, hz), kCleanResidual);
  EXPECT_EQ(testing::peak(onSpeakers.channel(0, fromSpeakers)), 0.0);
}

// Catches a global tap that hears an excluded process, also for a stream that process opens
// while the tap runs (it must not be linked even for one cycle).
TEST_F(PipeWireTapsTest, GlobalTapNeverHearsAnExcludedProcess) {
  auto a = player("taps.a", 440);
  auto x = player("taps.excluded", 1000, {"--second-tone", "1200:0.4"});
  const ObjectID px = processOf(x->pid());
  ASSERT_NE(px, 0u);
  ASSERT_NE(processOf(a->pid()), 0u);
  TapRecorder rec(2);
  TapDescription d;
  d.kind = TapKind::StereoGlobalExcludingProcesses;
  d.processes = {px};
  const auto r = start(d, rec);
  record(rec, 24000);
  // The excluded process opens its second stream (on a connection of its own, whose
  // properties arrive with it) three times over, closing it in between.
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(kill(x->pid(), SIGUSR2), 0);
    record(rec, 9600);
  }
  const double hz = rate(r->tap);
  const auto left = rec.channel(0);
  EXPECT_NEAR(testing::tone_level(std::vector<float>(left.end() - 24000, left.end()), 440, hz), 0.4,
              0.05);
  // Every graph cycle on its own, so that a single cycle of the excluded tones would show.
  for (size_t at = 0; at + 1024 <= left.size(); at += 1024) {
    const std::vector<float> cycle(left.begin() + long(at), left.begin() + long(at + 1024));
    ASSERT_LT(testing::tone_level(cycle, 1000, hz), 0.02) << "at frame " << at;
    ASSERT_LT(testing::tone_level(cycle, 1200, hz), 0.02) << "at frame " << at;
  }
}

// Catches a tap that loses, repeats or tears samples when the graph's cycle changes size
// mid-run (2048, 256, then back to the default).
TEST_F(PipeWireTapsTest, CycleSizeChangesKeepTheToneContinuous) {
  auto a = player("taps.a", 440);
  const ObjectID pa = processOf(a->pid());
  ASSERT_NE(pa, 0u);
  TapRecorder rec(2);
  TapDescription d;
  d.kind = TapKind::StereoMixdownOfProcesses;
  d.processes = {pa};
  const auto r = start(d, rec);
  record(rec, 24000);
  const size_t from = rec.frames();
  std::string changes;  // where each change was asked for, for the failure message
  for (const char* quantum : {"2048", "256", "0"}) {
    changes += " " + std::to_string(rec.frames() - from);
    ASSERT_EQ(session_.run(std::string("pw-metadata -n settings 0 clock.force-quantum ") + quantum +
                           " >/dev/null"),
              0);
    record(rec, 24000);
  }
  const auto x = rec.channel(0, from);
  EXPECT_NEAR(testing::peak(x), 0.4, 0.01);
  // Three changes of the cycle size: a tap that tears at each shows three breaks or more. A
  // loaded machine may drop a cycle of the player's now and then (one a second allowed, as
  // for the other capture paths).
  const double seconds = double(x.size()) / rate(r->tap);
  EXPECT_LE(testing::sine_breaks(x, 440, 0.4, rate(r->tap)), 1 + size_t(seconds))
      << "in " << seconds << " s; changes asked at frames" << changes << "; breaks at"
      << testing::sine_break_frames(x, 440, 0.4, rate(r->tap));
  EXPECT_LE(rec.minCycle.load(), 256u);  // the cycle did change
  EXPECT_GE(rec.maxCycle.load(), 2048u);
}

// Catches a graph rate change that the tap neither reports nor announces to its listeners.
TEST_F(PipeWireTapsTest, RateChangeReachesTheFormatListener) {
  auto a = player("taps.a", 440);
  const ObjectID pa = processOf(a->pid());
  ASSERT_NE(pa, 0u);
  TapRecorder rec(2);
  TapDescription d;
  d.kind = TapKind::StereoMixdownOfProcesses;
  d.processes = {pa};
  const auto r = start(d, rec);
  record(rec, 4800);
  EXPECT_EQ(rate(r->tap), 48000);
  SerialQueue queue("taps.format");
  std::atomic<int> calls{0};
  std::atomic<bool> onQueue{true};
  const PropertyAddress address{tapprop::kTapFormat, Scope::Global, 0};
  ListenerToken token = 0;
  ASSERT_EQ(sys_->addPropertyListenerBlock(
                r->tap, address, queue,
                [&](uint32_t, const PropertyAddress*) {
                  onQueue = onQueue && queue.isCurrent();
                  ++calls;
                },
                token),
            0);
  ASSERT_EQ(session_.run("pw-metadata -n settings 0 clock.force-rate 96000 >/dev/null"), 0);
  ASSERT_TRUE(wait_until([&] { return calls.load() > 0; }, 5s));
  EXPECT_TRUE(onQueue.load());
  EXPECT_EQ(rate(r->tap), 96000);
  // The tone keeps its pitch at the new rate: the tap delivers the graph's samples as they are.
  record(rec, 9600);
  const size_t from = rec.frames();
  record(rec, 48000);
  EXPECT_LT(testing::sine_residual(rec.channel(0, from), 440, 96000), kCleanResidual);
  ASSERT_EQ(sys_->removePropertyListenerBlock(r->tap, address, queue, token), 0);
  queue.sync([] {});
}

}  // namespace
}  // namespace tiralo::audio
