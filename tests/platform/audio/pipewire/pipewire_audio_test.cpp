// The PipeWire audio backend against a private session with virtual nodes made by the test.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "platform/audio/pipewire/PipeWireAudioSystem.h"
#include "tests/support/PwTestSupport.h"

namespace tiralo::audio {
namespace {

using namespace std::chrono_literals;
using tiralo::testing::analyse_channel;
using tiralo::testing::PwSession;
using tiralo::testing::ToneNode;
using tiralo::testing::ToneSpec;
using tiralo::testing::wait_until;

// Listener record: which (object, selector, scope) fired how often.
struct Events {
  std::mutex m;
  std::map<std::tuple<ObjectID, uint32_t, Scope>, int> counts;
  std::atomic<bool> wrongThread{false};
  std::thread::id caller = std::this_thread::get_id();
  int count(ObjectID o, uint32_t sel, Scope sc = Scope::Global) {
    std::lock_guard<std::mutex> l(m);
    auto it = counts.find({o, sel, sc});
    return it == counts.end() ? 0 : it->second;
  }
};

void record_event(ObjectID object, uint32_t count, const PropertyAddress* addresses, void* data) {
  auto* ev = static_cast<Events*>(data);
  if (std::this_thread::get_id() == ev->caller) ev->wrongThread = true;
  std::lock_guard<std::mutex> l(ev->m);
  for (uint32_t i = 0; i < count; ++i)
    ++ev->counts[{object, addresses[i].selector, addresses[i].scope}];
}

class PipeWireAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session_.ok()) << session_.error();
    std::string error;
    sys_ = pipewire_audio_system_connect(error);
    ASSERT_TRUE(sys_) << error;
  }
  void TearDown() override { sys_.reset(); }

  // The device whose UID is uid, once the backend has seen it.
  ObjectID waitDevice(const std::string& uid, std::chrono::milliseconds timeout = 5s) {
    ObjectID found = kNoObject;
    wait_until(
        [&] {
          std::vector<ObjectID> ids;
          if (sys_->getDevices(ids) != 0) return false;
          for (ObjectID id : ids) {
            std::string u;
            if (sys_->getDeviceUID(id, u) == 0 && u == uid) {
              found = id;
              return true;
            }
          }
          return false;
        },
        timeout);
    return found;
  }

  uint32_t channels(ObjectID dev, Scope scope) {
    std::vector<uint32_t> buffers;
    EXPECT_EQ(sys_->getStreamConfiguration(dev, scope, buffers), 0);
    uint32_t sum = 0;
    for (uint32_t c : buffers) sum += c;
    return sum;
  }

  PwSession session_;
  std::unique_ptr<AudioSystem> sys_;
};

// Catches nodes missing from the list, monitors counted as inputs, wrong names/UIDs,
// channel counts in the wrong scope and element names not taken from channel positions.
TEST_F(PipeWireAudioTest, ListsSourcesAndSinksWithNamesChannelsAndElements) {
  ToneNode src2({"pwtest.src2", "Studio Mic Pair", 2, {}, {}});
  ToneNode src8({"pwtest.src8", "Eight In", 8, {}, {}});
  ToneNode sink({"pwtest.sink", "", 2, {}, {"--sink"}});
  ToneNode odd({"pwtest.odd", "Odd Layout", 3, {}, {"--positions", "FC,LFE,AUX5"}});
  ASSERT_TRUE(src2.ready() && src8.ready() && sink.ready() && odd.ready());

  struct Case {
    std::string uid, name;
    uint32_t in, out;
    std::vector<std::string> elements;
  };
  const Case cases[] = {
      {"pwtest.src2", "Studio Mic Pair", 2, 0, {"FL", "FR"}},
      {"pwtest.src8", "Eight In", 8, 0, {"FL", "FR", "FC", "LFE", "RL", "RR", "SL", "SR"}},
      // No description: the name falls back to node.name.
      {"pwtest.sink", "pwtest.sink", 0, 2, {"FL", "FR"}},
      {"pwtest.odd", "Odd Layout", 3, 0, {"FC", "LFE", "AUX5"}},
  };
  std::vector<ObjectID> seen;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid);
    const ObjectID id = waitDevice(c.uid);
    ASSERT_NE(id, kNoObject);
    EXPECT_NE(id, kSystemObject);
    seen.push_back(id);
    std::string name, uid;
    EXPECT_EQ(sys_->getDeviceName(id, name), 0);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(sys_->getDeviceUID(id, uid), 0);
    EXPECT_EQ(uid, c.uid);
    EXPECT_EQ(channels(id, Scope::Input), c.in);
    EXPECT_EQ(channels(id, Scope::Output), c.out);
    const Scope scope = c.in ? Scope::Input : Scope::Output;
    for (uint32_t e = 1; e <= c.elements.size(); ++e) {
      std::string el;
      EXPECT_EQ(sys_->getElementName(id, scope, e, el), 0);
      EXPECT_EQ(el, c.elements[e - 1]) << "element " << e;
    }
    std::string none;
    EXPECT_NE(sys_->getElementName(id, scope, uint32_t(c.elements.size() + 1), none), 0);
    EXPECT_NE(sys_->getElementName(id, c.in ? Scope::Output : Scope::Input, 1, none), 0);
    double rate = 0;
    EXPECT_EQ(sys_->getNominalSampleRate(id, rate), 0);
    EXPECT_EQ(rate, 48000);
    uint32_t frames = 0, alive = 0;
    EXPECT_EQ(sys_->getBufferFrameSize(id, Scope::Input, frames), 0);
    EXPECT_EQ(frames, 1024u);
    EXPECT_EQ(sys_->getIsAlive(id, alive), 0);
    EXPECT_EQ(alive, 1u);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end()) << "IDs must be distinct";

  // The IDs are the same for another client of the session.
  std::string error;
  auto other = pipewire_audio_system_connect(error);
  ASSERT_TRUE(other) << error;
  std::string uid;
  EXPECT_EQ(other->getDeviceUID(seen[0], uid), 0);
}

// Catches a vanished node still listed or alive, a reused ID, and listeners for the device
// list and liveness that never fire (or fire on the caller's thread).
TEST_F(PipeWireAudioTest, DeviceListChangesAreNotifiedAndVanishedDevicesAreBadObjects) {
  Events ev;
  ASSERT_EQ(sys_->addPropertyListener(kSystemObject, {prop::kDevices, Scope::Global, 0},
                                      record_event, &ev),
            0);
  auto node = std::make_unique<ToneNode>(ToneSpec{"pwtest.hotplug", "Hotplug", 2, {}, {}});
  ASSERT_TRUE(node->ready());
  const ObjectID id = waitDevice("pwtest.hotplug");
  ASSERT_NE(id, kNoObject);
  EXPECT_TRUE(wait_until([&] { return ev.count(kSystemObject, prop::kDevices) >= 1; }, 3s));
  ASSERT_EQ(
      sys_->addPropertyListener(id, {prop::kDeviceIsAlive, Scope::Global, 0}, record_event, &ev),
      0);
  const int before = ev.count(kSystemObject, prop::kDevices);

  node->stop();
  EXPECT_TRUE(wait_until([&] { return ev.count(id, prop::kDeviceIsAlive) == 1; }, 3s));
  EXPECT_TRUE(wait_until([&] { return ev.count(kSystemObject, prop::kDevices) > before; }, 3s));
  std::vector<ObjectID> ids;
  ASSERT_EQ(sys_->getDevices(ids), 0);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), id), 0);
  uint32_t alive = 1;
  std::string name;
  EXPECT_EQ(sys_->getIsAlive(id, alive), status::kBadObject);
  EXPECT_EQ(sys_->getDeviceName(id, name), status::kBadObject);
  EXPECT_FALSE(ev.wrongThread);

  // The same node name again is a new device with a new ID.
  ToneNode again({"pwtest.hotplug", "Hotplug", 2, {}, {}});
  ASSERT_TRUE(again.ready());
  const ObjectID id2 = waitDevice("pwtest.hotplug");
  EXPECT_NE(id2, kNoObject);
  EXPECT_NE(id2, id);
  EXPECT_EQ(sys_->removePropertyListener(kSystemObject, {prop::kDevices, Scope::Global, 0},
                                         record_event, &ev),
            0);
  EXPECT_NE(sys_->removePropertyListener(kSystemObject, {prop::kDevices, Scope::Global, 0},
                                         record_event, &ev),
            0);
}

// Catches defaults not read from the "default" metadata, a sink's monitor reported as the
// default input, and default-device listeners that do not fire.
TEST_F(PipeWireAudioTest, DefaultsFollowTheDefaultMetadata) {
  ToneNode sink({"pwtest.sink", "Out", 2, {}, {"--sink"}});
  ASSERT_TRUE(sink.ready());
  const ObjectID sinkId = waitDevice("pwtest.sink");
  ASSERT_NE(sinkId, kNoObject);
  ObjectID in = 99, out = 0;
  ASSERT_TRUE(
      wait_until([&] { return sys_->getDefaultOutputDevice(out) == 0 && out == sinkId; }, 5s));
  // WirePlumber names the sink (its monitor) as default source when no source exists.
  EXPECT_EQ(sys_->getDefaultInputDevice(in), 0);
  EXPECT_EQ(in, kNoObject);

  Events ev;
  ASSERT_EQ(sys_->addPropertyListener(kSystemObject, {prop::kDefaultInputDevice, Scope::Global, 0},
                                      record_event, &ev),
            0);
  ToneNode a({"pwtest.a", "A", 2, {}, {}});
  ToneNode b({"pwtest.b", "B", 2, {}, {}});
  ASSERT_TRUE(a.ready() && b.ready());
  const ObjectID idB = waitDevice("pwtest.b");
  ASSERT_NE(idB, kNoObject);
  ASSERT_EQ(session_.run("pw-metadata -n default 0 default.configured.audio.source "
                         "'{\"name\":\"pwtest.b\"}' Spa:String:JSON >/dev/null"),
            0);
  EXPECT_TRUE(wait_until([&] { return sys_->getDefaultInputDevice(in) == 0 && in == idB; }, 5s));
  EXPECT_TRUE(
      wait_until([&] { return ev.count(kSystemObject, prop::kDefaultInputDevice) >= 1; }, 3s));
  EXPECT_FALSE(ev.wrongThread);
}

// Catches a channel-layout change that is not noticed: the node renegotiates to four
// channels, the input configuration and element names must follow and the listener fire.
TEST_F(PipeWireAudioTest, ChannelLayoutChangeIsNotified) {
  ToneNode src({"pwtest.relayout", "Relayout", 2, {"0:440:0.5"}, {"--relayout", "4"}});
  ASSERT_TRUE(src.ready());
  const ObjectID id = waitDevice("pwtest.relayout");
  ASSERT_NE(id, kNoObject);
  ASSERT_EQ(channels(id, Scope::Input), 2u);
  Events ev;
  ASSERT_EQ(sys_->addPropertyListener(id, {prop::kStreamConfiguration, Scope::Input, 0},
                                      record_event, &ev),
            0);
  ASSERT_EQ(kill(src.pid(), SIGUSR1), 0);
  // The new layout is negotiated when the node next runs.
  session_.run("timeout 1 pw-record --target pwtest.relayout --channels 4 /dev/null");
  EXPECT_TRUE(
      wait_until([&] { return ev.count(id, prop::kStreamConfiguration, Scope::Input) >= 1; }, 3s));
  EXPECT_EQ(channels(id, Scope::Input), 4u);
  std::string el;
  EXPECT_EQ(sys_->getElementName(id, Scope::Input, 3, el), 0);
  EXPECT_EQ(el, "RL");
  EXPECT_EQ(ev.count(id, prop::kStreamConfiguration, Scope::Output), 0);
  EXPECT_FALSE(ev.wrongThread);
}

// Captures through the input unit and keeps the samples; the callback only copies.
struct Capture {
  InputUnit* unit = nullptr;
  std::vector<float> samples;  // preallocated
  std::atomic<size_t> frames{0};
  std::atomic<uint32_t> callbacks{0}, maxCycle{0}, failures{0};
  uint32_t channels = 0;
  std::vector<float> block;

  static void cb(void* ref, const RenderCycle& cycle, uint32_t n) {
    auto* c = static_cast<Capture*>(ref);
    uint32_t bytes = 0;
    if (n * c->channels > c->block.size() ||
        c->unit->render(cycle, n, c->block.data(), uint32_t(c->block.size() * 4), bytes) != 0) {
      c->failures.fetch_add(1);
      return;
    }
    c->callbacks.fetch_add(1);
    if (n > c->maxCycle.load()) c->maxCycle.store(n);
    const size_t have = c->frames.load();
    const size_t room = c->samples.size() / c->channels - have;
    const size_t take = std::min<size_t>(room, bytes / 4 / c->channels);
    std::copy_n(c->block.begin(), take * c->channels, c->samples.begin() + have * c->channels);
    c->frames.store(have + take);
  }
};

class PipeWireCaptureTest : public PipeWireAudioTest {
 protected:
  // Sets up a unit on dev as the capture helper does; returns the negotiated client rate.
  double open(ObjectID dev, uint32_t maxFrames = 1024) {
    EXPECT_EQ(sys_->newInputUnit(unit_), 0);
    EXPECT_EQ(unit_->enableIO(Scope::Input, 1, true), 0);
    EXPECT_EQ(unit_->enableIO(Scope::Output, 0, false), 0);
    EXPECT_EQ(unit_->setCurrentDevice(dev), 0);
    EXPECT_EQ(unit_->setMaximumFramesPerSlice(maxFrames), 0);
    StreamFormat device;
    EXPECT_EQ(unit_->getStreamFormat(Scope::Input, 1, device), 0);
    EXPECT_EQ(unit_->setStreamFormat(Scope::Output, 1, device), 0);
    cap_.unit = unit_.get();
    cap_.channels = device.channelsPerFrame;
    cap_.block.assign(size_t(8192) * device.channelsPerFrame, 0.f);
    cap_.samples.assign(size_t(device.sampleRate * 3) * device.channelsPerFrame, 0.f);
    EXPECT_EQ(unit_->setInputCallback(&Capture::cb, &cap_), 0);
    EXPECT_EQ(unit_->initialize(), 0);
    StreamFormat client;
    EXPECT_EQ(unit_->getStreamFormat(Scope::Output, 1, client), 0);
    EXPECT_EQ(client.channelsPerFrame, device.channelsPerFrame);
    return client.sampleRate;
  }
  void TearDown() override {
    if (unit_) {
      // Teardown after a test that may have left the unit stopped or never started.
      (void)unit_->stop();
      (void)unit_->uninitialize();
      unit_.reset();
    }
    PipeWireAudioTest::TearDown();
  }
  std::unique_ptr<InputUnit> unit_;
  Capture cap_;
};

// Catches a capture on the wrong node, swapped or remixed channels, a wrong rate or level,
// and more than one callback per cycle or cycles larger than the graph quantum.
TEST_F(PipeWireCaptureTest, CapturesKnownTonesPerChannel) {
  ToneNode src({"pwtest.tones", "Tones", 4, {"0:440:0.5", "1:1000:0.25", "3:2500:0.8"}, {}});
  ToneNode decoy({"pwtest.decoy", "Decoy", 4, {"0:300:0.9", "1:300:0.9", "2:300:0.9"}, {}});
  ASSERT_TRUE(src.ready() && decoy.ready());
  const ObjectID dev = waitDevice("pwtest.tones");
  ASSERT_NE(dev, kNoObject);
  const double rate = open(dev);
  ASSERT_EQ(rate, 48000);
  ASSERT_EQ(unit_->start(), 0);
  ASSERT_TRUE(wait_until([&] { return cap_.frames.load() >= size_t(rate * 2); }, 8s))
      << cap_.frames.load() << " frames, " << cap_.failures.load() << " failures";
  ASSERT_EQ(unit_->stop(), 0);
  const uint32_t callbacks = cap_.callbacks.load();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(cap_.callbacks.load(), callbacks) << "callback after stop()";
  EXPECT_EQ(cap_.failures.load(), 0u);
  EXPECT_LE(cap_.maxCycle.load(), 1024u);

  // Skip the first half second (links settling), analyse one second.
  std::vector<float> window(cap_.samples.begin() + size_t(rate / 2) * 4,
                            cap_.samples.begin() + size_t(rate * 1.5) * 4);
  struct Expect {
    double freq, amp;
  };
  const Expect expect[4] = {{440, 0.5}, {1000, 0.25}, {0, 0}, {2500, 0.8}};
  for (unsigned c = 0; c < 4; ++c) {
    SCOPED_TRACE("channel " + std::to_string(c));
    const auto st = analyse_channel(window, 4, c, rate);
    if (expect[c].amp == 0) {
      EXPECT_LT(st.peak, 1e-4);
      continue;
    }
    EXPECT_NEAR(st.frequency, expect[c].freq, expect[c].freq * 0.01);
    EXPECT_NEAR(st.peak, expect[c].amp, expect[c].amp * 0.02);
    EXPECT_NEAR(st.rms, expect[c].amp / std::sqrt(2.0), expect[c].amp * 0.02);
  }
}

// Catches a callback that runs after stop() has returned, and a unit that cannot be
// restarted, over repeated start/stop cycles while the graph is running.
TEST_F(PipeWireCaptureTest, NoCallbackAfterStopOverRepeatedStartStop) {
  ToneNode src({"pwtest.cycle", "Cycle", 2, {"0:440:0.5"}, {}});
  ASSERT_TRUE(src.ready());
  const ObjectID dev = waitDevice("pwtest.cycle");
  ASSERT_NE(dev, kNoObject);
  open(dev);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const uint32_t before = cap_.callbacks.load();
    ASSERT_EQ(unit_->start(), 0);
    ASSERT_TRUE(wait_until([&] { return cap_.callbacks.load() >= before + 3; }, 5s));
    ASSERT_EQ(unit_->stop(), 0);
    const uint32_t atStop = cap_.callbacks.load();
    std::this_thread::sleep_for(60ms);  // about three graph cycles
    EXPECT_EQ(cap_.callbacks.load(), atStop);
  }
  EXPECT_EQ(cap_.failures.load(), 0u);
}

// Catches a unit that accepts a vanished device, a sink, or a format it cannot deliver.
TEST_F(PipeWireCaptureTest, RefusesDevicesAndFormatsItCannotCapture) {
  ToneNode sink({"pwtest.sink", "Out", 2, {}, {"--sink"}});
  ASSERT_TRUE(sink.ready());
  const ObjectID sinkId = waitDevice("pwtest.sink");
  ASSERT_NE(sinkId, kNoObject);
  ASSERT_EQ(sys_->newInputUnit(unit_), 0);
  EXPECT_EQ(unit_->setCurrentDevice(sinkId), unit_status::kInvalidPropertyValue);
  EXPECT_EQ(unit_->setCurrentDevice(123456), unit_status::kInvalidPropertyValue);
  EXPECT_NE(unit_->setStreamFormat(Scope::Output, 1, StreamFormat{48000, 2, false}), 0);
  EXPECT_NE(unit_->setStreamFormat(Scope::Output, 1, StreamFormat{48000, 0, true}), 0);
  EXPECT_NE(unit_->enableIO(Scope::Output, 0, true), 0);
  EXPECT_TRUE(sys_->hasInputUnitComponent());
}

// Catches a rate change that only changes a number: after it the device must really run
// at the new rate (negotiated format, frames per second, tone frequency), the rate listener
// must fire, and the listing must show the new rate.
TEST_F(PipeWireCaptureTest, RateChangeIsReallyApplied) {
  ToneNode src({"pwtest.rate", "Rate", 2, {"0:1000:0.5"}, {}});
  ASSERT_TRUE(src.ready());
  const ObjectID dev = waitDevice("pwtest.rate");
  ASSERT_NE(dev, kNoObject);
  Events ev;
  ASSERT_EQ(sys_->addPropertyListener(dev, {prop::kNominalSampleRate, Scope::Global, 0},
                                      record_event, &ev),
            0);
  EXPECT_EQ(sys_->setNominalSampleRate(dev, 0), status::kIllegalOperation);
  EXPECT_EQ(sys_->setNominalSampleRate(123456, 44100), status::kBadObject);
  ASSERT_EQ(sys_->setNominalSampleRate(dev, 44100), 0);
  double rate = 0;
  EXPECT_EQ(sys_->getNominalSampleRate(dev, rate), 0);
  EXPECT_EQ(rate, 44100);
  EXPECT_TRUE(wait_until([&] { return ev.count(dev, prop::kNominalSampleRate) >= 1; }, 3s));
  EXPECT_FALSE(ev.wrongThread);

  // A fresh client of the session sees the same rate.
  std::string error;
  auto other = pipewire_audio_system_connect(error);
  ASSERT_TRUE(other) << error;
  EXPECT_EQ(other->getNominalSampleRate(dev, rate), 0);
  EXPECT_EQ(rate, 44100);
  other.reset();

  const double client = open(dev);
  EXPECT_EQ(client, 44100);
  ASSERT_EQ(unit_->start(), 0);
  ASSERT_TRUE(wait_until([&] { return cap_.frames.load() >= 22050; }, 8s));
  const size_t f0 = cap_.frames.load();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1500ms);
  const size_t f1 = cap_.frames.load();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(unit_->stop(), 0);
  StreamFormat negotiated;
  EXPECT_EQ(unit_->getStreamFormat(Scope::Output, 1, negotiated), 0);
  EXPECT_EQ(negotiated.sampleRate, 44100);
  // The graph delivers 44100 frames a second, not 48000 (tolerant: a busy machine).
  const double fps = double(f1 - f0) / secs;
  EXPECT_GT(fps, 44100 * 0.85);
  EXPECT_LT(fps, 48000 * 0.97);
  // The node itself runs at 44100: its tone keeps its frequency at the new rate.
  std::vector<float> window(cap_.samples.begin() + 22050 * 2, cap_.samples.begin() + f0 * 2);
  EXPECT_NEAR(analyse_channel(window, 2, 0, 44100).frequency, 1000, 10);
  EXPECT_TRUE(wait_until(
      [&] {
        std::string out;
        return session_.run("pw-dump", &out) == 0 &&
               out.find("\"rate\": 44100") != std::string::npos;
      },
      3s));
}

// Catches a volume that is not the node's channel volume, a wrong scalar-to-gain mapping,
// or one channel's change applied to all; the captured level must follow.
TEST_F(PipeWireCaptureTest, InputVolumeIsTheNodeChannelVolume) {
  ToneNode src({"pwtest.vol", "Vol", 2, {"0:500:0.8", "1:700:0.8"}, {}});
  ASSERT_TRUE(src.ready());
  const ObjectID dev = waitDevice("pwtest.vol");
  ASSERT_NE(dev, kNoObject);
  EXPECT_NE(sys_->setVolumeScalar(dev, Scope::Output, 0, 0.5f), 0);
  EXPECT_EQ(sys_->setVolumeScalar(123456, Scope::Input, 0, 0.5f), status::kBadObject);
  ASSERT_EQ(sys_->setVolumeScalar(dev, Scope::Input, 0, 0.5f), 0);
  ASSERT_EQ(sys_->setVolumeScalar(dev, Scope::Input, 2, 1.0f), 0);
  std::string dump;
  ASSERT_TRUE(wait_until(
      [&] {
        dump.clear();
        return session_.run("pw-dump " + std::to_string(src.nodeId()), &dump) == 0 &&
               dump.find("\"channelVolumes\": [ 0.125000, 1.000000 ]") != std::string::npos;
      },
      3s))
      << dump.substr(0, 2000);

  const double rate = open(dev);
  ASSERT_EQ(unit_->start(), 0);
  ASSERT_TRUE(wait_until([&] { return cap_.frames.load() >= size_t(rate * 1.5); }, 8s));
  EXPECT_EQ(unit_->stop(), 0);
  std::vector<float> window(cap_.samples.begin() + size_t(rate / 2) * 2,
                            cap_.samples.begin() + size_t(rate * 1.5) * 2);
  EXPECT_NEAR(analyse_channel(window, 2, 0, rate).peak, 0.8 * 0.125, 0.01);
  EXPECT_NEAR(analyse_channel(window, 2, 1, rate).peak, 0.8, 0.02);
}

// The PID of the session's own PipeWire daemon (the one whose runtime directory is dir).
pid_t daemon_pid(const std::string& dir) {
  const std::string want = "XDG_RUNTIME_DIR=" + dir;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string command;
    if (!std::getline(comm, command) || command != "pipewire") continue;
    std::ifstream environ(entry.path() / "environ", std::ios::binary);
    std::string var;
    while (std::getline(environ, var, '\0'))
      if (var == want) return pid_t(std::stol(name));
  }
  return -1;
}

// Catches changes answered with success although the daemon never answered them (a round
// trip that timed out used to return quietly).
TEST_F(PipeWireAudioTest, ChangesFailWhenTheDaemonStopsAnswering) {
  ToneNode src({"pwtest.hang", "Hang", 2, {"0:500:0.5"}, {}});
  ASSERT_TRUE(src.ready());
  const ObjectID dev = waitDevice("pwtest.hang");
  ASSERT_NE(dev, kNoObject);
  const pid_t daemon = daemon_pid(session_.dir());
  ASSERT_GT(daemon, 0);
  ASSERT_EQ(kill(daemon, SIGSTOP), 0);
  const Status volume = sys_->setVolumeScalar(dev, Scope::Input, 0, 0.5f);
  const Status rate = sys_->setNominalSampleRate(dev, 44100);
  kill(daemon, SIGCONT);
  EXPECT_EQ(volume, audio_status::kTimedOut);
  EXPECT_EQ(rate, audio_status::kTimedOut);
}

// Catches a connection to a daemon that never answers taken for a working one (set-up's
// round trips used to end quietly at their timeout).
TEST_F(PipeWireAudioTest, ConnectingToADaemonThatDoesNotAnswerFails) {
  const pid_t daemon = daemon_pid(session_.dir());
  ASSERT_GT(daemon, 0);
  ASSERT_EQ(kill(daemon, SIGSTOP), 0);
  std::string error;
  auto other = pipewire_audio_system_connect(error);
  kill(daemon, SIGCONT);
  EXPECT_FALSE(other);
  EXPECT_EQ(error, "PipeWire did not answer during set-up");
}

// Catches a volume reported set on a node that went away while the call waited for the
// daemon (destroyed between the lookup and the daemon handling the change).
TEST_F(PipeWireAudioTest, VolumeOnANodeThatGoesDuringTheCallFails) {
  ToneNode src({"pwtest.gone", "Gone", 2, {"0:500:0.5"}, {}});
  ASSERT_TRUE(src.ready());
  const ObjectID dev = waitDevice("pwtest.gone");
  ASSERT_NE(dev, kNoObject);
  const pid_t daemon = daemon_pid(session_.dir());
  ASSERT_GT(daemon, 0);
  // The daemon holds the change while the node's client dies; both reach it at once.
  ASSERT_EQ(kill(daemon, SIGSTOP), 0);
  Status volume = status::kOk;
  std::thread call([&] { volume = sys_->setVolumeScalar(dev, Scope::Input, 0, 0.25f); });
  std::this_thread::sleep_for(200ms);
  kill(src.pid(), SIGKILL);
  std::this_thread::sleep_for(200ms);
  kill(daemon, SIGCONT);
  call.join();
  EXPECT_TRUE(volume == status::kBadObject || volume == audio_status::kRefused) << volume;
}

// Catches a volume reported set although the node kept its own level (a device with a fixed
// level, or one that refuses the change).
TEST_F(PipeWireAudioTest, VolumeThatDoesNotTakeIsRefused) {
  ToneNode src({"pwtest.fixed", "Fixed", 2, {"0:500:0.5"}, {"--fixed-volume"}});
  ASSERT_TRUE(src.ready());
  const ObjectID dev = waitDevice("pwtest.fixed");
  ASSERT_NE(dev, kNoObject);
  EXPECT_EQ(sys_->setVolumeScalar(dev, Scope::Input, 0, 0.5f), audio_status::kRefused);
}

// Catches a factory that hangs or returns an object when no PipeWire is running.
TEST(PipeWireConnectTest, NoDaemonGivesNullWithAReason) {
  char tmpl[] = "/tmp/tiralo-nopw.XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  setenv("XDG_RUNTIME_DIR", tmpl, 1);
  setenv("PIPEWIRE_RUNTIME_DIR", tmpl, 1);
  unsetenv("PIPEWIRE_REMOTE");
  std::string error;
  auto sys = pipewire_audio_system_connect(error);
  EXPECT_FALSE(sys);
  EXPECT_FALSE(error.empty());
  rmdir(tmpl);
}

}  // namespace
}  // namespace tiralo::audio
