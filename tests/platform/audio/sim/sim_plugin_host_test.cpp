// The stand-in audio system hosting the built TiraloRemote bundle: the scenario key, the
// device as the audio object interface shows it, and IO through an input unit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "platform/audio/sim/SimAudioSystem.h"
#include "platform/audio/sim/SimPlugInHost.h"
#include "tests/support/VoiceToneWriter.h"
#include "voice/VoiceTransport.h"

namespace tiralo::audio {
namespace {

using namespace std::chrono;

// The bundle is taken from the build's binary directory, so the TiraloRemote library must be built
// before these tests run; every plug-in entry below points at this path.
const std::string kBundle = std::string(TIRALO_BIN_DIR) + "/libTiraloRemote.so";

// The scenario has one device of its own, ID 40 "Mic" with a single one-channel input stream, set
// as default input. The passed plug-in entry is spliced into the plugins array, and the tests
// expect the bundle's device to appear as 41 unless the entry sets "id".
std::string World(const std::string& plugin) {
  return R"({"devices": [{"id": 40, "name": "Mic", "input": {"streams": [1]}}],
             "defaultInput": 40, "plugins": [)" +
         plugin + "]}";
}
// `extra` is pasted raw before the closing brace, so it must begin with a comma, as in `, "id":
// 70`.
std::string Bundle(const std::string& extra = "") {
  return R"({"path": ")" + kBundle + R"(", "factory": "TiraloRemote_Create")" + extra + "}";
}

// A failed parse is reported with the parser's error text but still returns null, so every caller
// follows with ASSERT_TRUE.
std::unique_ptr<SimAudioSystem> Load(const std::string& json) {
  std::string error;
  auto sys = sim_audio_system_from_json(json, error);
  EXPECT_NE(sys, nullptr) << error;
  return sys;
}

// Catches a bundle that does not show up as a device, or a device whose properties are not
// the driver's (name, UID, one stereo input stream, no output, 512 frames, 48 kHz).
TEST(SimPlugInHost, TheBundlesDeviceJoinsTheWorld) {
  auto sys = Load(World(Bundle()));
  ASSERT_TRUE(sys);
  std::vector<ObjectID> devices;
  ASSERT_EQ(sys->getDevices(devices), 0);
  ASSERT_EQ(devices, (std::vector<ObjectID>{40, 41}));
  std::string s;
  EXPECT_EQ(sys->getDeviceName(41, s), 0);
  EXPECT_EQ(s, "Tiralo Remote");
  EXPECT_EQ(sys->getDeviceUID(41, s), 0);
  EXPECT_EQ(s, "Tiralo_Remote_Audio_Device_UID");
  std::vector<uint32_t> streams;
  EXPECT_EQ(sys->getStreamConfiguration(41, Scope::Input, streams), 0);
  EXPECT_EQ(streams, (std::vector<uint32_t>{2}));
  EXPECT_EQ(sys->getStreamConfiguration(41, Scope::Output, streams), 0);
  EXPECT_TRUE(streams.empty());
  uint32_t frames = 0, alive = 0;
  EXPECT_EQ(sys->getBufferFrameSize(41, Scope::Input, frames), 0);
  EXPECT_EQ(frames, 512u);
  EXPECT_EQ(sys->getIsAlive(41, alive), 0);
  EXPECT_EQ(alive, 1u);
  double rate = 0;
  EXPECT_EQ(sys->getNominalSampleRate(41, rate), 0);
  EXPECT_EQ(rate, 48000.0);
  EXPECT_NE(sys->setNominalSampleRate(41, 44100.0), 0);  // fixed rate
  EXPECT_EQ(sys->getNominalSampleRate(41, rate), 0);
  EXPECT_EQ(rate, 48000.0);
  struct Name {
    Scope scope;
    uint32_t element;
    Status status;
    const char* name;
  };
  // Channel elements count from 1: elements 1 and 2 name the stereo pair. Element 0, element 3
  // (past the last channel) and any output element must all fail with kUnknownProperty, and only
  // rows with status 0 have their name compared.
  const Name names[] = {{Scope::Input, 1, 0, "Left"},
                        {Scope::Input, 2, 0, "Right"},
                        {Scope::Input, 3, status::kUnknownProperty, ""},
                        {Scope::Input, 0, status::kUnknownProperty, ""},
                        {Scope::Output, 1, status::kUnknownProperty, ""}};
  for (const Name& n : names) {
    std::string got;
    EXPECT_EQ(sys->getElementName(41, n.scope, n.element, got), n.status) << n.element;
    if (n.status == 0) {
      EXPECT_EQ(got, n.name);
    }
  }
  // The device's input has no volume control, so setting the scalar on element 0 is refused.
  EXPECT_EQ(sys->setVolumeScalar(41, Scope::Input, 0, 0.5f), status::kUnknownProperty);
}

// Catches an "id" that is ignored, and IDs that collide with scenario devices.
TEST(SimPlugInHost, TheDeviceTakesTheConfiguredID) {
  auto sys = Load(World(Bundle(R"(, "id": 70)")));
  ASSERT_TRUE(sys);
  std::vector<ObjectID> devices;
  ASSERT_EQ(sys->getDevices(devices), 0);
  EXPECT_EQ(devices, (std::vector<ObjectID>{40, 70}));
  std::string error;
  // ID 40 already belongs to the Mic, so the whole scenario is rejected, and the error must name
  // the entry as plugins[0].
  EXPECT_EQ(sim_audio_system_from_json(World(Bundle(R"(, "id": 40)")), error), nullptr);
  EXPECT_NE(error.find("plugins[0]"), std::string::npos) << error;
}

// Catches plug-in entries that load anyway, or fail without saying which entry and why.
TEST(SimPlugInHost, BadEntriesFailTheScenarioWithAReason) {
  struct Row {
    std::string plugin;
    const char* want;
  };
  // The last row keeps the real bundle path but cuts Bundle() at its factory key and appends
  // another name. The library therefore loads and only the factory lookup fails. Each wanted
  // message is matched as a substring of the error.
  const Row rows[] = {
      {R"({"factory": "TiraloRemote_Create"})", "plugins[0]: missing \"path\""},
      {R"({"path": 7})", "plugins[0].path: expected a string"},
      {R"({"path": "x.so", "extra": 1})", "plugins[0]: unknown key 'extra'"},
      {R"({"path": "/nonexistent/libTiraloRemote.so"})",
       "plugins[0]: cannot load plug-in '/nonexistent/libTiraloRemote.so'"},
      {Bundle().substr(0, Bundle().find(", \"factory\"")) + R"(, "factory": "Nope_Create"})",
       "has no factory 'Nope_Create'"},
  };
  for (const Row& r : rows) {
    std::string error;
    EXPECT_EQ(sim_audio_system_from_json(World(r.plugin), error), nullptr) << r.plugin;
    EXPECT_NE(error.find(r.want), std::string::npos) << error;
  }
}

// Collects rendered input on the IO thread. `frames` is atomic so the test thread can read
// progress while callbacks still run.
struct Recorder {
  InputUnit* unit = nullptr;
  uint32_t channels = 2;
  std::vector<float> block = std::vector<float>(8192 * 2);
  // Holds one second of stereo at 48 kHz; mono recording uses only the first half.
  std::vector<float> recorded = std::vector<float>(48000 * 2);
  std::atomic<size_t> frames{0};
  std::atomic<int> failures{0};

  // Each cycle renders n frames into `block`, whose capacity is passed in bytes at 4 per float
  // sample. A failed render is counted and that cycle's audio is dropped.
  static void callback(void* me, const RenderCycle& cycle, uint32_t n) {
    auto* self = static_cast<Recorder*>(me);
    uint32_t bytes = 0;
    if (self->unit->render(cycle, n, self->block.data(), uint32_t(self->block.size() * 4), bytes) !=
        0) {
      self->failures.fetch_add(1);
      return;
    }
    size_t have = self->frames.load();
    // The copy is clamped to the room left in `recorded`, so once it is full, later cycles copy
    // nothing. For example, 4096 bytes in stereo gives 4096 / 8 = 512 frames.
    size_t got = std::min<size_t>(bytes / (4 * self->channels),
                                  self->recorded.size() / self->channels - have);
    std::copy_n(self->block.begin(), got * self->channels,
                self->recorded.begin() + long(have * self->channels));
    self->frames.store(have + got);
  }
};

// Each setup step runs in order and returns the first nonzero status, leaving the unit in `unit`
// as far as it got. Input is enabled on element 1 and output is disabled on element 0 before the
// device is bound. The client format is set on the output scope of element 1, and the callback is
// set before initialize and start.
Status Start(AudioSystem& sys, ObjectID device, double rate, uint32_t channels,
             std::unique_ptr<InputUnit>& unit, Recorder& rec) {
  if (Status s = sys.newInputUnit(unit)) return s;
  rec.unit = unit.get();
  rec.channels = channels;
  if (Status s = unit->enableIO(Scope::Input, 1, true)) return s;
  if (Status s = unit->enableIO(Scope::Output, 0, false)) return s;
  if (Status s = unit->setCurrentDevice(device)) return s;
  if (Status s = unit->setMaximumFramesPerSlice(4096)) return s;
  if (Status s = unit->setStreamFormat(Scope::Output, 1, StreamFormat{rate, channels, true}))
    return s;
  if (Status s = unit->setInputCallback(&Recorder::callback, &rec)) return s;
  if (Status s = unit->initialize()) return s;
  return unit->start();
}

// Catches a host that never does IO on the driver, mixes up its channels, or serves a
// client rate the device does not run at.
TEST(SimPlugInHost, AnInputUnitRecordsTheVoiceSegmentThroughTheDriver) {
  auto sys = Load(World(Bundle()));
  ASSERT_TRUE(sys);
  testing::VoiceToneWriter tone(1000.0, true);
  ASSERT_TRUE(tone.ok());

  Recorder stereo, mono, wrongRate;
  std::unique_ptr<InputUnit> a, b, c;
  ASSERT_EQ(Start(*sys, 41, 48000, 2, a, stereo), 0);
  ASSERT_EQ(Start(*sys, 41, 48000, 1, b, mono), 0);
  // The device runs only at 48 kHz, so a 44.1 kHz client format must end setup with
  // kUnsupportedFormat; `c` never starts and is not stopped.
  EXPECT_EQ(Start(*sys, 41, 44100, 2, c, wrongRate), status::kUnsupportedFormat);
  std::this_thread::sleep_for(milliseconds(600));
  EXPECT_EQ(a->stop(), 0);
  EXPECT_EQ(b->stop(), 0);
  EXPECT_EQ(stereo.failures.load(), 0);
  EXPECT_EQ(mono.failures.load(), 0);
  // 19200 frames is 0.4 s at 48 kHz, which leaves margin for startup within the 600 ms sleep.
  ASSERT_GT(stereo.frames.load(), 19200u);  // 0.4 s or more of 0.6 s
  // The last 0.1 s: the tone, right channel inverted as written.
  size_t end = stereo.frames.load();
  double sum = 0;
  // The last 4800 frames are the final 0.1 s at 48 kHz.
  for (size_t f = end - 4800; f < end; ++f) {
    EXPECT_FLOAT_EQ(stereo.recorded[2 * f + 1], -stereo.recorded[2 * f]);
    sum += double(stereo.recorded[2 * f]) * stereo.recorded[2 * f];
  }
  // 0.3536 is the RMS of a sine of amplitude 0.5 (0.5 / √2 ≈ 0.3536), with a tolerance of 0.01.
  EXPECT_NEAR(std::sqrt(sum / 4800), 0.3536, 0.01);
  size_t mend = mono.frames.load();
  ASSERT_GT(mend, 19200u);
  sum = 0;
  // A mono frame is one sample, so index f reads it directly. Expecting the same RMS as the left
  // channel rules out summing the inverted pair, which would cancel to silence.
  for (size_t f = mend - 4800; f < mend; ++f) sum += double(mono.recorded[f]) * mono.recorded[f];
  EXPECT_NEAR(std::sqrt(sum / 4800), 0.3536, 0.01);
}

}  // namespace
}  // namespace tiralo::audio
