// One contract for every backend of process objects, process taps, private aggregate
// devices, IO procedures and listeners. Each backend builds the same small world through
// its own TapWorld; the stand-in always runs, the PipeWire world (a private session with
// null sinks and a tone-playing process) when that backend is built.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>

#include "platform/audio/ProcessTaps.h"
#include "platform/audio/sim/SimTapSystem.h"
#ifdef TIRALO_PIPEWIRE_TAPS
#include "platform/audio/pipewire/PipeWireTapSystem.h"
#include "tests/support/PwTestSupport.h"
#endif

namespace tiralo::audio {
namespace {

using namespace std::chrono_literals;

// The world: "contract.speakers" (stereo, the default output) and "contract.multi" (8 + 2
// channels, preferred pair 3-4); one process playing into contract.multi.
class TapWorld {
 public:
  virtual ~TapWorld() = default;
  virtual ProcessTapSystem& system() = 0;
  virtual int32_t playerPID() = 0;
  // Moves the player to contract.speakers, as a user changing its output would.
  virtual void movePlayerToSpeakers() = 0;
  // contract.multi's output streams: 8 + 2 where a device has several; PipeWire's sinks are
  // one stream of all their channels.
  virtual std::vector<uint32_t> multiStreams() const { return {8, 2}; }
};

class SimTapWorld : public TapWorld {
 public:
  SimTapWorld() {
    std::string error;
    sys_ = sim_tap_system_from_json(R"({
      "devices": [
        {"id": 50, "uid": "contract.speakers", "name": "Contract Speakers", "outputStreams": [2]},
        {"id": 51, "uid": "contract.multi", "name": "Contract Multi", "outputStreams": [8, 2],
         "preferredStereo": [3, 4]}],
      "defaultOutput": 50,
      "processes": [{"id": 100, "pid": 31000, "devices": [51], "running": true}],
      "io": {"bufferFrames": 256}})",
                                    error);
    EXPECT_TRUE(sys_) << error;
  }
  ProcessTapSystem& system() override { return *sys_; }
  int32_t playerPID() override { return 31000; }
  void movePlayerToSpeakers() override {
    SimTapEvent e;
    e.kind = SimTapEvent::Kind::SetProcessDevices;
    e.process = 100;
    e.devices = {50};
    sys_->apply(e);
  }

 private:
  std::unique_ptr<SimTapSystem> sys_;
};

#ifdef TIRALO_PIPEWIRE_TAPS
// The same world on a private PipeWire: contract.multi has eight surround channels with
// FL/FR as channels 3-4 (named positions: PipeWire 0.3.65 mixes AUX channels beside named ones
// to silence), and the player is a tone-source output stream on it, sounding on all eight.
class PipeWireTapWorld : public TapWorld {
 public:
  PipeWireTapWorld() {
    EXPECT_TRUE(session_.ok()) << session_.error();
    sink("contract.speakers", "Contract Speakers", "[ FL FR ]");
    sink("contract.multi", "Contract Multi", "[ FC LFE FL FR RL RR SL SR ]");
    EXPECT_EQ(session_.run("pw-metadata -n default 0 default.configured.audio.sink "
                           "'{ \"name\": \"contract.speakers\" }' >/dev/null"),
              0);
    testing::ToneSpec player;
    player.name = "contract.player";
    player.channels = 8;
    for (int c = 0; c < 8; ++c) player.tones.push_back(std::to_string(c) + ":440:0.3");
    // In channel order: mixing by position would drop the AUX channels beside FL/FR.
    player.extra = {"--playback", "--target", "contract.multi", "--positions",
                    "FC,LFE,FL,FR,RL,RR,SL,SR"};
    player_ = std::make_unique<testing::ToneNode>(player);
    EXPECT_TRUE(player_->ready());
    std::string error;
    EXPECT_TRUE(sys_.connect(error)) << error;
    // Ready once the player's process plays into contract.multi and runs.
    testing::wait_until(
        [&] {
          ObjectID p = 0;
          std::vector<ObjectID> devices;
          uint32_t running = 0;
          return sys_.translatePIDToProcessObject(player_->pid(), p) == 0 && p != 0 &&
                 sys_.getProcessOutputDevices(p, devices) == 0 && !devices.empty() &&
                 sys_.getProcessIsRunningOutput(p, running) == 0 && running != 0;
        },
        5s);
  }
  ProcessTapSystem& system() override { return sys_; }
  int32_t playerPID() override { return player_->pid(); }
  void movePlayerToSpeakers() override {
    session_.run("pw-metadata " + std::to_string(player_->nodeId()) +
                 " target.object contract.speakers >/dev/null");
    // The session manager unlinks, then links anew: done once the player is on the speakers
    // alone.
    testing::wait_until(
        [&] {
          ObjectID p = 0;
          std::vector<ObjectID> devices;
          std::string uid;
          return sys_.translatePIDToProcessObject(player_->pid(), p) == 0 &&
                 sys_.getProcessOutputDevices(p, devices) == 0 && devices.size() == 1 &&
                 sys_.getDeviceUID(devices[0], uid) == 0 && uid == "contract.speakers";
        },
        5s);
  }
  std::vector<uint32_t> multiStreams() const override { return {8}; }

 private:
  void sink(const std::string& name, const std::string& description, const std::string& positions) {
    EXPECT_EQ(session_.run("pw-cli create-node adapter '{ factory.name=support.null-audio-sink "
                           "node.name=" +
                           name + " node.description=\"" + description +
                           "\" media.class=Audio/Sink object.linger=true audio.position=" +
                           positions + " }' >/dev/null"),
              0);
  }
  testing::PwSession session_;
  std::unique_ptr<testing::ToneNode> player_;
  pw::PipeWireTapSystem sys_;
};
#endif

struct Backend {
  const char* name;
  std::function<std::unique_ptr<TapWorld>()> make;
};

void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }

class ProcessTapsContract : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    world_ = GetParam().make();
    ASSERT_TRUE(world_);
    ASSERT_TRUE(sys().processTapsSupported());
  }
  ProcessTapSystem& sys() { return world_->system(); }
  ObjectID deviceByUID(const std::string& uid) {
    std::vector<ObjectID> devices;
    EXPECT_EQ(sys().getDevices(devices), 0);
    for (ObjectID d : devices) {
      std::string u;
      if (sys().getDeviceUID(d, u) == 0 && u == uid) return d;
    }
    return 0;
  }
  ObjectID player() {
    ObjectID object = 0;
    EXPECT_EQ(sys().translatePIDToProcessObject(world_->playerPID(), object), 0);
    return object;
  }
  std::unique_ptr<TapWorld> world_;
};

// Catches process objects whose PID and translation disagree, or failures reported as
// success.
TEST_P(ProcessTapsContract, ProcessObjects) {
  std::vector<ObjectID> objects;
  ASSERT_EQ(sys().getProcessObjectList(objects), 0);
  const ObjectID p = player();
  ASSERT_NE(p, 0u);
  EXPECT_NE(std::find(objects.begin(), objects.end(), p), objects.end());
  int32_t pid = 0;
  ASSERT_EQ(sys().getProcessPID(p, pid), 0);
  EXPECT_EQ(pid, world_->playerPID());
  ObjectID none = 123;
  EXPECT_EQ(sys().translatePIDToProcessObject(-77, none), 0);
  EXPECT_EQ(none, 0u);
  EXPECT_NE(sys().getProcessPID(0xFFFFFF, pid), 0);
  std::vector<ObjectID> devices;
  ASSERT_EQ(sys().getProcessOutputDevices(p, devices), 0);
  EXPECT_EQ(devices, std::vector<ObjectID>{deviceByUID("contract.multi")});
  uint32_t running = 0;
  ASSERT_EQ(sys().getProcessIsRunningOutput(p, running), 0);
  EXPECT_NE(running, 0u);
}

// Catches device reads the routes rely on: default output, streams, preferred pair.
TEST_P(ProcessTapsContract, DeviceReads) {
  ObjectID def = 0;
  ASSERT_EQ(sys().getDefaultOutputDevice(def), 0);
  EXPECT_EQ(def, deviceByUID("contract.speakers"));
  const ObjectID multi = deviceByUID("contract.multi");
  ASSERT_NE(multi, 0u);
  std::vector<uint32_t> streams;
  ASSERT_EQ(sys().getOutputStreamConfiguration(multi, streams), 0);
  EXPECT_EQ(streams, world_->multiStreams());
  uint32_t pair[2] = {0, 0};
  ASSERT_EQ(sys().getPreferredStereoChannels(multi, pair), 0);
  EXPECT_EQ(pair[0], 3u);
  EXPECT_EQ(pair[1], 4u);
  std::string name;
  ASSERT_EQ(sys().getDeviceName(multi, name), 0);
  EXPECT_EQ(name, "Contract Multi");
}

// Catches a tap's format not matching its kind, or a destroyed tap still answering.
TEST_P(ProcessTapsContract, TapKindsFormatsAndDestroy) {
  struct Case {
    TapKind kind;
    std::string uid;
    uint32_t channels;
  } cases[] = {
      {TapKind::StereoMixdownOfProcesses, "", 2},
      {TapKind::ProcessesOnDeviceStream, "contract.multi", 8},
      {TapKind::ExcludingProcessesOnDeviceStream, "contract.multi", 8},
      {TapKind::StereoGlobalExcludingProcesses, "", 2},
  };
  for (const Case& c : cases) {
    TapDescription d;
    d.kind = c.kind;
    d.deviceUID = c.uid;
    d.processes = {player()};
    ObjectID tap = 0;
    ASSERT_EQ(sys().createProcessTap(d, tap), 0);
    ASSERT_NE(tap, 0u);
    TapFormat f;
    ASSERT_EQ(sys().getTapFormat(tap, f), 0);
    EXPECT_EQ(f.channelsPerFrame, c.channels);
    EXPECT_GT(f.sampleRate, 0);
    std::string uid;
    ASSERT_EQ(sys().getTapUID(tap, uid), 0);
    EXPECT_FALSE(uid.empty());
    EXPECT_EQ(sys().destroyProcessTap(tap), 0);
    EXPECT_NE(sys().destroyProcessTap(tap), 0);
    EXPECT_NE(sys().getTapFormat(tap, f), 0);
  }
  TapDescription bad;
  bad.kind = TapKind::ProcessesOnDeviceStream;
  bad.deviceUID = "contract.nowhere";
  ObjectID tap = 0;
  EXPECT_NE(sys().createProcessTap(bad, tap), 0);
}

// Catches aggregates accepted around unknown devices or taps, and the IO procedure
// contract: buffers with the tap's channels, each carrying signal, and no call after stop.
TEST_P(ProcessTapsContract, AggregateAndIOProc) {
  TapDescription d;
  d.kind = TapKind::ProcessesOnDeviceStream;
  d.deviceUID = "contract.multi";
  d.processes = {player()};
  ObjectID tap = 0;
  ASSERT_EQ(sys().createProcessTap(d, tap), 0);
  std::string tapUID;
  ASSERT_EQ(sys().getTapUID(tap, tapUID), 0);
  AggregateDeviceDescription a{"Contract Tap",     "contract.agg.1", "contract.multi",
                               {"contract.multi"}, {{1, tapUID}},    1};
  ObjectID agg = 0;
  auto badTap = a;
  badTap.taps[0].uid = "no-such-tap";
  EXPECT_NE(sys().createAggregateDevice(badTap, agg), 0);
  auto badMain = a;
  badMain.master = "contract.nowhere";
  EXPECT_NE(sys().createAggregateDevice(badMain, agg), 0);
  ASSERT_EQ(sys().createAggregateDevice(a, agg), 0);
  ASSERT_NE(agg, 0u);

  struct Seen {
    std::atomic<int> calls{0};
    std::atomic<uint32_t> channels{0};
    std::atomic<bool> allChannelsSound{true};
  } seen;
  IOProc proc = [](ObjectID, const AudioBufferList* in, void* client) -> Status {
    auto* s = static_cast<Seen*>(client);
    uint32_t channels = 0;
    for (uint32_t b = 0; b < in->numberBuffers; ++b) {
      const AudioBuffer& buf = in->buffers[b];
      channels += buf.numberChannels;
      const float* x = static_cast<const float*>(buf.data);
      for (uint32_t c = 0; c < buf.numberChannels; ++c) {
        bool sound = false;
        for (uint32_t i = c; i < buf.dataByteSize / 4; i += buf.numberChannels)
          sound = sound || x[i] != 0.0f;
        if (!sound) s->allChannelsSound = false;
      }
    }
    s->channels = channels;
    s->calls.fetch_add(1);
    return 0;
  };
  IOProcID id = 0;
  ASSERT_EQ(sys().createIOProcID(agg, proc, &seen, id), 0);
  ASSERT_NE(id, 0u);
  ASSERT_EQ(sys().deviceStart(agg, id), 0);
  for (int i = 0; i < 200 && seen.calls.load() < 5; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_GE(seen.calls.load(), 5);
  EXPECT_EQ(seen.channels.load(), 8u);
  EXPECT_TRUE(seen.allChannelsSound.load());
  ASSERT_EQ(sys().deviceStop(agg, id), 0);
  const int after = seen.calls.load();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(seen.calls.load(), after);
  EXPECT_EQ(sys().destroyIOProcID(agg, id), 0);
  EXPECT_NE(sys().destroyIOProcID(agg, id), 0);
  EXPECT_EQ(sys().destroyAggregateDevice(agg), 0);
  EXPECT_NE(sys().destroyAggregateDevice(agg), 0);
  EXPECT_EQ(sys().destroyProcessTap(tap), 0);
}

// Catches listeners run on the wrong thread, not run for a change, or still posted after
// removal.
TEST_P(ProcessTapsContract, ListenersOnTheGivenQueue) {
  SerialQueue queue("contract.listeners");
  std::mutex m;
  int calls = 0;
  bool onQueue = true;
  const ObjectID p = player();
  const PropertyAddress address{tapprop::kProcessDevices, Scope::Output, 0};
  ListenerToken token = 0;
  ASSERT_EQ(sys().addPropertyListenerBlock(
                p, address, queue,
                [&](uint32_t count, const PropertyAddress* addresses) {
                  std::lock_guard<std::mutex> lock(m);
                  ++calls;
                  onQueue = onQueue && queue.isCurrent() && count >= 1 &&
                            addresses[0].selector == tapprop::kProcessDevices;
                },
                token),
            0);
  world_->movePlayerToSpeakers();
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard<std::mutex> lock(m);
      if (calls > 0) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  queue.sync([] {});
  {
    std::lock_guard<std::mutex> lock(m);
    EXPECT_GE(calls, 1);
    EXPECT_TRUE(onQueue);
  }
  std::vector<ObjectID> devices;
  ASSERT_EQ(sys().getProcessOutputDevices(p, devices), 0);
  EXPECT_EQ(devices, std::vector<ObjectID>{deviceByUID("contract.speakers")});
  EXPECT_NE(sys().removePropertyListenerBlock(p, address, queue, token + 1000), 0);
  ASSERT_EQ(sys().removePropertyListenerBlock(p, address, queue, token), 0);
  int before = 0;
  {
    std::lock_guard<std::mutex> lock(m);
    before = calls;
  }
  world_->movePlayerToSpeakers();
  std::this_thread::sleep_for(50ms);
  queue.sync([] {});
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(calls, before);
}

INSTANTIATE_TEST_SUITE_P(
    Backends, ProcessTapsContract,
    ::testing::Values(
        Backend{"sim", [] { return std::unique_ptr<TapWorld>(std::make_unique<SimTapWorld>()); }}
#ifdef TIRALO_PIPEWIRE_TAPS
        ,
        Backend{"pipewire",
                [] { return std::unique_ptr<TapWorld>(std::make_unique<PipeWireTapWorld>()); }}
#endif
        ),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tiralo::audio
