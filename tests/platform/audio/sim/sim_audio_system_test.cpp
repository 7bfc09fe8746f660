/*
 * Tests a simulated audio system built from a JSON scenario. Parsing must reject malformed
 * scenarios with errors that name the offending place. Property reads must report the scenario's
 * world, and scripted faults must fail only their own address. Setters and timed events must
 * change the world and notify listeners on a thread other than the caller's. An input unit must
 * deliver paced, phase-continuous sine blocks. The helpers make and world_with build systems,
 * Heard collects listener calls under a mutex, Capture renders and records each IO cycle, and
 * configure runs the unit's setup calls in the order the failure tests rely on.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <numbers>
#include <thread>

#include "platform/audio/sim/SimAudioSystem.h"

namespace tiralo::audio {
namespace {

using namespace std::chrono_literals;

// Two devices: a 2-channel interface with tones and channel names, an output-only device.
constexpr const char* kWorld = R"({
  "devices": [
    {"id": 10, "uid": "usb-codec-1", "name": "USB Audio CODEC", "nominalRate": 48000,
     "input": {"streams": [1, 1], "bufferFrames": 480, "elementNames": ["Left", "Right"],
               "signals": [{"frequency": 440, "amplitude": 0.5},
                           {"frequency": 1000, "amplitude": 0.25}]},
     "output": {"streams": [2], "bufferFrames": 256}},
    {"id": 11, "uid": "speakers", "name": "Speakers", "rates": [44100, 48000],
     "output": {"streams": [2]}}
  ],
  "defaultInput": 10,
  "defaultOutput": 11
})";

// Returns whatever the factory produced, a null pointer included. EXPECT rather than ASSERT lets
// the parse error text show in the output while the caller goes on.
std::unique_ptr<SimAudioSystem> make(const std::string& json) {
  std::string error;
  auto sys = sim_audio_system_from_json(json, error);
  EXPECT_TRUE(sys) << error;
  return sys;
}

// Replaces the closing brace of kWorld by extra top-level keys.
std::string world_with(const std::string& extra) {
  // rfind finds the last brace, which closes kWorld's top-level object. Erasing from there drops
  // it, so the extra keys land inside the object. Example: the text ending `"defaultOutput":
  // 11\n}` becomes `"defaultOutput": 11\n, "events": [...]}`. The extra text must therefore be
  // valid `"key": value` pairs.
  std::string w = kWorld;
  w.erase(w.rfind('}'));
  return w + ", " + extra + "}";
}

// ---- parsing ---------------------------------------------------------------------------

// Catches scenario mistakes being accepted silently (a typo would test a different world).
TEST(SimScenarioParse, RejectsMalformedScenariosNamingThePlace) {
  // expected is a substring of the error, so messages may add more text after it, such as the list
  // of accepted kinds.
  struct Case {
    const char* json;
    const char* expected;
  } cases[] = {
      {"{", "not valid JSON"},
      // A number beyond a double is an out_of_range error, once thrown past the parse.
      {R"({"devices": [{"id": 40, "nominalRate": 48E548}]})", "not valid JSON"},
      {"[]", "scenario: expected an object"},
      {R"({"devices": [{"id": 2, "nmae": "x"}]})", "devices[0]: unknown key 'nmae'"},
      {R"({"devices": [{"uid": "x"}]})", "devices[0]: missing \"id\""},
      {R"({"devices": [{"id": 1}]})", "devices[0].id: 0 and 1 are reserved"},
      {R"({"devices": [{"id": 2}, {"id": 2}]})", "devices[1].id: duplicate device id 2"},
      {R"({"devices": [{"id": 2, "input": {"streams": [-1]}}]})",
       "devices[0].input.streams[0]: expected a non-negative integer"},
      {R"({"devices": [{"id": 2, "input": {"signals": [{"frequency": "a"}]}}]})",
       "devices[0].input.signals[0].frequency: expected a number"},
      {R"({"devices": [{"id": 2, "ioFaults": [{"kind": "renderFails"}]}]})",
       "devices[0].ioFaults[0]: renderFails needs a \"status\""},
      {R"({"devices": [{"id": 2, "ioFaults": [{"kind": "explode"}]}]})",
       "devices[0].ioFaults[0].kind: expected"},
      {R"({"propertyFaults": [{"selector": "name", "object": 2, "status": 1, "scope": "in"}]})",
       "propertyFaults[0].scope: expected \"global\", \"input\" or \"output\""},
      {R"({"propertyFaults": [{"selector": "lnm", "object": 2, "status": 1}]})",
       "propertyFaults[0].selector: expected a four-character code"},
      {R"({"propertyFaults": [{"selector": "lnam", "object": 2, "status": 0}]})",
       "propertyFaults[0].status: a failure status cannot be 0"},
      {R"({"inputUnit": {"failures": {"begin": 5}}})", "inputUnit.failures: unknown step 'begin'"},
      {R"({"events": [{"kind": "setNominalRate", "device": 2}]})",
       "events[0]: setNominalRate needs \"rate\""},
      {R"({"events": [{"kind": "quake", "device": 2}]})", "events[0].kind: expected"},
  };
  // Each case must fail to parse and leave an error that contains the expected place. The JSON and
  // the actual error are printed when it does not.
  for (const auto& c : cases) {
    SimScenario s;
    std::string error;
    EXPECT_FALSE(sim_parse_scenario(c.json, s, error)) << c.json;
    EXPECT_NE(error.find(c.expected), std::string::npos) << c.json << " -> " << error;
  }
}

// Catches an unreadable file producing a system (or an error that does not name the file).
TEST(SimScenarioParse, FileFactoryReportsUnreadableAndInvalidFiles) {
  std::string error;
  // A missing file gives no system, and the error carries the path as given.
  EXPECT_FALSE(sim_audio_system_from_file("no/such/scenario.json", error));
  EXPECT_NE(error.find("no/such/scenario.json"), std::string::npos) << error;

  // mkstemp rewrites the XXXXXX in place and returns an open descriptor, so the path must be a
  // writable char array rather than a string literal.
  char path[] = "/tmp/sim_scenario_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Valid JSON with a wrong type: the error must carry the file path before the scenario's own
  // place.
  const std::string bad = R"({"devices": 3})";
  ASSERT_EQ(write(fd, bad.data(), bad.size()), ssize_t(bad.size()));
  close(fd);
  error.clear();
  EXPECT_FALSE(sim_audio_system_from_file(path, error));
  EXPECT_NE(error.find(std::string(path) + ": devices: expected an array"), std::string::npos)
      << error;
  // The temporary ofstream is flushed and closed at the end of this statement, before the factory
  // rereads the same path, now holding a valid world.
  std::ofstream(path) << kWorld;
  EXPECT_TRUE(sim_audio_system_from_file(path, error)) << error;
  unlink(path);
}

// ---- properties ------------------------------------------------------------------------

// Catches property reads that do not report the scenario's world.
TEST(SimAudioSystemProperties, ReportsTheScenarioWorld) {
  auto sys = make(kWorld);
  std::vector<ObjectID> ids;
  ASSERT_EQ(sys->getDevices(ids), 0);
  // Devices are listed in the scenario's order.
  EXPECT_EQ(ids, (std::vector<ObjectID>{10, 11}));
  ObjectID in = 0, out = 0;
  EXPECT_EQ(sys->getDefaultInputDevice(in), 0);
  EXPECT_EQ(sys->getDefaultOutputDevice(out), 0);
  EXPECT_EQ(in, 10u);
  EXPECT_EQ(out, 11u);

  std::string text;
  EXPECT_EQ(sys->getDeviceName(10, text), 0);
  EXPECT_EQ(text, "USB Audio CODEC");
  EXPECT_EQ(sys->getDeviceUID(10, text), 0);
  EXPECT_EQ(text, "usb-codec-1");
  std::vector<uint32_t> streams;
  EXPECT_EQ(sys->getStreamConfiguration(10, Scope::Input, streams), 0);
  EXPECT_EQ(streams, (std::vector<uint32_t>{1, 1}));
  // Device 11 has no input section, so the read succeeds with an empty list rather than failing.
  EXPECT_EQ(sys->getStreamConfiguration(11, Scope::Input, streams), 0);
  EXPECT_TRUE(streams.empty());
  uint32_t frames = 0;
  // bufferFrames is kept per scope: 480 for input and 256 for output on device 10.
  EXPECT_EQ(sys->getBufferFrameSize(10, Scope::Input, frames), 0);
  EXPECT_EQ(frames, 480u);
  EXPECT_EQ(sys->getBufferFrameSize(10, Scope::Output, frames), 0);
  EXPECT_EQ(frames, 256u);
  double rate = 0;
  EXPECT_EQ(sys->getNominalSampleRate(10, rate), 0);
  EXPECT_EQ(rate, 48000);
  uint32_t alive = 0;
  EXPECT_EQ(sys->getIsAlive(10, alive), 0);
  EXPECT_EQ(alive, 1u);
  // Elements count from 1 here: element 1 is "Left" (see the fault test) and element 2 is "Right".
  // Element 3 lies past the two names.
  EXPECT_EQ(sys->getElementName(10, Scope::Input, 2, text), 0);
  EXPECT_EQ(text, "Right");
  // No such element, no such device: errors, value untouched.
  EXPECT_EQ(sys->getElementName(10, Scope::Input, 3, text), status::kUnknownProperty);
  EXPECT_EQ(text, "Right");
  EXPECT_EQ(sys->getDeviceName(99, text), status::kBadObject);
  EXPECT_EQ(text, "Right");
}

// Catches scripted faults that miss their property, hit the wrong scope or element, or
// clobber the caller's value.
TEST(SimAudioSystemProperties, ScriptedReadFaultsFailExactlyTheirAddress) {
  // A status may be written as a four-character string or as an integer. Scope and element narrow
  // a fault's address further. Each fault is checked through the getter that this test pairs with
  // its selector.
  auto sys = make(world_with(R"("propertyFaults": [
      {"selector": "lnam", "object": 10, "status": "who?"},
      {"selector": "slay", "object": 10, "scope": "input", "status": -50},
      {"selector": "lchn", "object": 10, "scope": "input", "element": 2, "status": 7},
      {"selector": "dev#", "object": 1, "status": "!obj"},
      {"selector": "livn", "object": 10, "status": 1852797029}])"));
  std::string text = "keep";
  // A string status is converted with fourcc and compared as a signed 32-bit status.
  EXPECT_EQ(sys->getDeviceName(10, text), int32_t(fourcc("who?")));
  EXPECT_EQ(text, "keep");
  // The fault names object 10, so device 11's name still reads.
  EXPECT_EQ(sys->getDeviceName(11, text), 0);  // other device unaffected
  std::vector<uint32_t> streams{42};
  EXPECT_EQ(sys->getStreamConfiguration(10, Scope::Input, streams), -50);
  EXPECT_EQ(streams, (std::vector<uint32_t>{42}));
  // The stream fault is scoped to input, so the output read of the same device succeeds.
  EXPECT_EQ(sys->getStreamConfiguration(10, Scope::Output, streams), 0);
  EXPECT_EQ(sys->getElementName(10, Scope::Input, 2, text), 7);
  // The fault is for element 2 only. Element 1 reads normally and overwrites "keep" with "Left".
  EXPECT_EQ(sys->getElementName(10, Scope::Input, 1, text), 0);
  EXPECT_EQ(text, "Left");
  std::vector<ObjectID> ids;
  // This fault is on object 1, and getDevices is the read that hits it.
  EXPECT_EQ(sys->getDevices(ids), int32_t(fourcc("!obj")));
  uint32_t alive = 9;
  // An integer status is returned unchanged, and the output value stays at 9.
  EXPECT_EQ(sys->getIsAlive(10, alive), 1852797029);
  EXPECT_EQ(alive, 9u);
}

// Listener sink. proc appends every reported address, paired with its object, under mu. It also
// records the calling thread so tests can check that notifications come from elsewhere. thread is
// atomic because the notifying thread writes it while the test thread reads it.
struct Heard {
  std::mutex mu;
  std::vector<std::pair<ObjectID, PropertyAddress>> events;
  std::atomic<std::thread::id> thread{};

  static void proc(ObjectID object, uint32_t count, const PropertyAddress* addresses, void* me) {
    auto* self = static_cast<Heard*>(me);
    // Stored before taking the lock, so it always holds the thread of the latest call.
    self->thread.store(std::this_thread::get_id());
    std::lock_guard lk(self->mu);
    for (uint32_t i = 0; i < count; ++i) self->events.push_back({object, addresses[i]});
  }
  size_t count() {
    std::lock_guard lk(mu);
    return events.size();
  }
  // Polls every 2 ms until at least n events have arrived. Returns false at the limit so an ASSERT
  // can end the test instead of hanging.
  bool waitFor(size_t n, std::chrono::milliseconds limit = 3000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (count() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
};

// Catches setters that do not change what reads report, refusals that change it anyway,
// and changes that notify no listener or notify on the caller's thread.
TEST(SimAudioSystemProperties, SettersChangeTheWorldAndNotifyOnAnotherThread) {
  // The fault has "op": "set", so only setting element 2's input volume fails. Reading it still
  // succeeds (see below).
  auto sys = make(world_with(R"("propertyFaults": [
      {"selector": "volm", "object": 10, "scope": "input", "element": 2, "op": "set",
       "status": "nope"}])"));
  Heard heard;
  const PropertyAddress rateAddr{prop::kNominalSampleRate, Scope::Global, 0};
  const PropertyAddress volAddr{prop::kVolumeScalar, Scope::Input, 1};
  // Listeners are added before any change, so no notification can be missed.
  ASSERT_EQ(sys->addPropertyListener(11, rateAddr, Heard::proc, &heard), 0);
  ASSERT_EQ(sys->addPropertyListener(10, volAddr, Heard::proc, &heard), 0);

  EXPECT_EQ(sys->setNominalSampleRate(11, 44100), 0);
  double rate = 0;
  EXPECT_EQ(sys->getNominalSampleRate(11, rate), 0);
  EXPECT_EQ(rate, 44100);
  // 96000 is not in device 11's rates [44100, 48000]. It is refused, and the rate read afterwards
  // must still be 44100.
  EXPECT_EQ(sys->setNominalSampleRate(11, 96000), status::kIllegalOperation);  // not in "rates"
  EXPECT_EQ(sys->getNominalSampleRate(11, rate), 0);
  EXPECT_EQ(rate, 44100);

  EXPECT_EQ(sys->setVolumeScalar(10, Scope::Input, 1, 0.25f), 0);
  // The failed set leaves element 2 at 1.0, which is the value read back below.
  EXPECT_EQ(sys->setVolumeScalar(10, Scope::Input, 2, 0.5f), int32_t(fourcc("nope")));
  float volume = 0;
  EXPECT_EQ(sys->volumeScalar(10, Scope::Input, 1, volume), 0);
  EXPECT_EQ(volume, 0.25f);
  EXPECT_EQ(sys->volumeScalar(10, Scope::Input, 2, volume), 0);
  EXPECT_EQ(volume, 1.0f);

  // Only the two successful sets may notify. The refused rate and the failed volume set must add
  // nothing during the extra 50 ms.
  ASSERT_TRUE(heard.waitFor(2));
  std::this_thread::sleep_for(50ms);  // nothing else may arrive
  std::lock_guard lk(heard.mu);
  ASSERT_EQ(heard.events.size(), 2u);
  EXPECT_EQ(heard.events[0].first, 11u);
  EXPECT_EQ(heard.events[0].second, rateAddr);
  EXPECT_EQ(heard.events[1].first, 10u);
  EXPECT_EQ(heard.events[1].second, volAddr);
  // Checks the thread of the last call only.
  EXPECT_NE(heard.thread.load(), std::this_thread::get_id());
  sys->removePropertyListener(11, rateAddr, Heard::proc, &heard);
  sys->removePropertyListener(10, volAddr, Heard::proc, &heard);
}

// Catches timed world events that never happen, happen without notification, or leave a
// default pointing at a vanished device.
TEST(SimAudioSystemEvents, TimedWorldEventsChangeDevicesAndNotify) {
  // Device 12 is added and then made the default input. Device 10's input streams and rate change.
  // Then device 12 is removed while it is still the default input.
  auto sys = make(world_with(R"("events": [
      {"atMs": 400, "kind": "addDevice",
       "device": {"id": 12, "name": "Headset", "input": {"streams": [1]}}},
      {"atMs": 450, "kind": "setDefaultInput", "device": 12},
      {"atMs": 500, "kind": "setStreams", "device": 10, "scope": "input", "streams": [4]},
      {"atMs": 550, "kind": "setNominalRate", "device": 10, "rate": 96000},
      {"atMs": 600, "kind": "removeDevice", "device": 12}])"));
  Heard system, device;
  const PropertyAddress devs{prop::kDevices, Scope::Global, 0};
  const PropertyAddress defIn{prop::kDefaultInputDevice, Scope::Global, 0};
  const PropertyAddress slayIn{prop::kStreamConfiguration, Scope::Input, 0};
  const PropertyAddress slayOut{prop::kStreamConfiguration, Scope::Output, 0};
  const PropertyAddress rate{prop::kNominalSampleRate, Scope::Global, 0};
  ASSERT_EQ(sys->addPropertyListener(kSystemObject, devs, Heard::proc, &system), 0);
  ASSERT_EQ(sys->addPropertyListener(kSystemObject, defIn, Heard::proc, &system), 0);
  ASSERT_EQ(sys->addPropertyListener(10, slayIn, Heard::proc, &device), 0);
  ASSERT_EQ(sys->addPropertyListener(10, slayOut, Heard::proc, &device), 0);
  ASSERT_EQ(sys->addPropertyListener(10, rate, Heard::proc, &device), 0);

  // devices, default in, devices (removal), default in (moved off the removed device)
  ASSERT_TRUE(system.waitFor(4));
  // Only the input stream change and the rate change count. slayOut was registered but the
  // scripted change is input-scoped, so it must stay silent.
  ASSERT_TRUE(device.waitFor(2));
  {
    std::lock_guard lk(system.mu);
    // Order matters: the removal's devices notification comes before the default input moves off
    // the removed device.
    ASSERT_EQ(system.events.size(), 4u);
    EXPECT_EQ(system.events[0].second, devs);
    EXPECT_EQ(system.events[1].second, defIn);
    EXPECT_EQ(system.events[2].second, devs);
    EXPECT_EQ(system.events[3].second, defIn);
  }
  {
    std::lock_guard lk(device.mu);
    ASSERT_EQ(device.events.size(), 2u);
    EXPECT_EQ(device.events[0].second, slayIn);
    EXPECT_EQ(device.events[1].second, rate);
  }
  std::vector<ObjectID> ids;
  EXPECT_EQ(sys->getDevices(ids), 0);
  // Device 12 is gone, and the default input is back on device 10.
  EXPECT_EQ(ids, (std::vector<ObjectID>{10, 11}));
  ObjectID in = 0;
  EXPECT_EQ(sys->getDefaultInputDevice(in), 0);
  EXPECT_EQ(in, 10u);
  std::vector<uint32_t> streams;
  EXPECT_EQ(sys->getStreamConfiguration(10, Scope::Input, streams), 0);
  EXPECT_EQ(streams, (std::vector<uint32_t>{4}));
  double r = 0;
  EXPECT_EQ(sys->getNominalSampleRate(10, r), 0);
  EXPECT_EQ(r, 96000);
  EXPECT_EQ(sys->removePropertyListener(kSystemObject, devs, Heard::proc, &system), 0);
  // A listener is removed once. A second removal of the same registration is refused.
  EXPECT_EQ(sys->removePropertyListener(kSystemObject, devs, Heard::proc, &system),
            status::kIllegalOperation);
}

// Catches a removed listener still being called after removal returned.
TEST(SimAudioSystemEvents, RemovedListenerIsNotCalledAgain) {
  auto sys = make(kWorld);
  Heard heard;
  const PropertyAddress rate{prop::kNominalSampleRate, Scope::Global, 0};
  ASSERT_EQ(sys->addPropertyListener(10, rate, Heard::proc, &heard), 0);
  ASSERT_EQ(sys->setNominalSampleRate(10, 44100), 0);
  ASSERT_TRUE(heard.waitFor(1));
  // Once removal has returned, the next rate change must not reach the listener. The 100 ms sleep
  // gives a late call time to show.
  ASSERT_EQ(sys->removePropertyListener(10, rate, Heard::proc, &heard), 0);
  ASSERT_EQ(sys->setNominalSampleRate(10, 48000), 0);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(heard.count(), 1u);
  // Listening on an unknown object fails with kBadObject.
  EXPECT_EQ(sys->addPropertyListener(99, rate, Heard::proc, &heard), status::kBadObject);
}

// ---- input unit ------------------------------------------------------------------------

// Records what the IO thread delivers; renders every cycle into a preallocated buffer.
struct Capture {
  // Set by configure before start. callback dereferences it on the IO thread.
  InputUnit* unit = nullptr;
  uint32_t channels = 2;
  std::atomic<uint64_t> callbacks{0};
  std::atomic<uint64_t> failures{0};
  std::atomic<int32_t> lastStatus{0};
  std::atomic<uint32_t> lastFrames{0};
  // The render target holds 16384 stereo frames. Its byte size is passed as size() * 4, since each
  // float is 4 bytes.
  std::vector<float> block = std::vector<float>(16384 * 2);
  // Only the first second is kept, interleaved. Later blocks are dropped once it is full.
  std::vector<float> recorded = std::vector<float>(48000 * 2);  // first second, interleaved
  std::atomic<size_t> recordedFrames{0};

  // Runs on the IO thread. It renders each cycle into block, counts failed renders and keeps their
  // status, and appends good frames to recorded.
  static void callback(void* me, const RenderCycle& cycle, uint32_t frames) {
    auto* self = static_cast<Capture*>(me);
    self->callbacks.fetch_add(1);
    self->lastFrames.store(frames);
    uint32_t bytes = 0;
    Status s = self->unit->render(cycle, frames, self->block.data(),
                                  uint32_t(self->block.size() * 4), bytes);
    if (s != 0) {
      self->failures.fetch_add(1);
      self->lastStatus.store(s);
      return;
    }
    // Only the IO thread writes recordedFrames. The test reads it after stop().
    size_t have = self->recordedFrames.load();
    // Bytes to frames: 480 stereo frames arrive as 3840 bytes, and 3840 / (4 * 2) = 480.
    const size_t got = bytes / (4 * self->channels);
    // room shrinks to 0 once the second is full, after which n is 0 and nothing more is copied.
    const size_t room = self->recorded.size() / self->channels - have;
    const size_t n = std::min(got, room);
    std::copy_n(self->block.begin(), n * self->channels,
                self->recorded.begin() + long(have * self->channels));
    self->recordedFrames.store(have + n);
  }
};

// Sets up a unit the way the capture helper does; returns the first failing status.
Status configure(InputUnit& unit, ObjectID device, uint32_t channels, double rate, Capture& cap) {
  cap.unit = &unit;
  cap.channels = channels;
  // Input is enabled on element 1 and output disabled on element 0.
  if (Status s = unit.enableIO(Scope::Input, 1, true)) return s;
  if (Status s = unit.enableIO(Scope::Output, 0, false)) return s;
  if (Status s = unit.setCurrentDevice(device)) return s;
  // The 4096-frame slice is the limit that the oversize test exceeds.
  if (Status s = unit.setMaximumFramesPerSlice(4096)) return s;
  StreamFormat dev;
  if (Status s = unit.getStreamFormat(Scope::Input, 1, dev)) return s;
  // The client side of bus 1 is asked for the caller's rate and channel count.
  StreamFormat client{rate, channels, true};
  if (Status s = unit.setStreamFormat(Scope::Output, 1, client)) return s;
  if (Status s = unit.setInputCallback(&Capture::callback, &cap)) return s;
  if (Status s = unit.initialize()) return s;
  StreamFormat back;
  if (Status s = unit.getStreamFormat(Scope::Output, 1, back)) return s;
  return unit.start();
}

// Catches a scripted unit step that does not fail, or fails with another status.
TEST(SimInputUnit, EveryStepFailsAsScripted) {
  // The same order as configure runs them.
  const char* steps[] = {"enableIO",        "setCurrentDevice", "setMaximumFramesPerSlice",
                         "getDeviceFormat", "setStreamFormat",  "setInputCallback",
                         "initialize",      "getClientFormat",  "start"};
  // Each step gets its own status, counting down from -10000, so a failure coming from the wrong
  // step shows as a different number.
  int32_t status = -10000;
  for (const char* step : steps) {
    // For the first step this builds `"inputUnit": {"failures": {"enableIO": -10000}}`.
    auto sys = make(world_with(std::string(R"("inputUnit": {"failures": {")") + step +
                               "\": " + std::to_string(status) + "}}"));
    std::unique_ptr<InputUnit> unit;
    ASSERT_EQ(sys->newInputUnit(unit), 0);
    Capture cap;
    EXPECT_EQ(configure(*unit, 10, 2, 48000, cap), status) << step;
    // stop must also succeed on a unit whose setup failed partway through.
    EXPECT_EQ(unit->stop(), 0);
    --status;
  }
  // An instantiate failure shows at newInputUnit itself, while the component is still reported
  // present.
  auto sys = make(world_with(R"("inputUnit": {"failures": {"instantiate": -2}})"));
  std::unique_ptr<InputUnit> unit;
  EXPECT_EQ(sys->newInputUnit(unit), -2);
  EXPECT_TRUE(sys->hasInputUnitComponent());
  auto absent = make(world_with(R"("inputUnit": {"present": false})"));
  EXPECT_FALSE(absent->hasInputUnitComponent());
  // "present": false means there is no component, and creating a unit fails.
  EXPECT_NE(absent->newInputUnit(unit), 0);
}

// Catches scripted format deviations not showing in what the unit reports.
TEST(SimInputUnit, ReportsScriptedDeviceRateAndNegotiatedFormat) {
  // deviceSideRate 0 is reported as the device format's rate. The negotiated values replace what
  // the client format reads back after initialize.
  auto sys = make(world_with(
      R"("inputUnit": {"deviceSideRate": 0, "negotiatedRate": 44100, "negotiatedChannels": 1})"));
  std::unique_ptr<InputUnit> unit;
  ASSERT_EQ(sys->newInputUnit(unit), 0);
  ASSERT_EQ(unit->setCurrentDevice(10), 0);
  StreamFormat dev;
  ASSERT_EQ(unit->getStreamFormat(Scope::Input, 1, dev), 0);
  EXPECT_EQ(dev.sampleRate, 0);
  // The channel count still comes from the device: two one-channel input streams.
  EXPECT_EQ(dev.channelsPerFrame, 2u);
  ASSERT_EQ(unit->setStreamFormat(Scope::Output, 1, {48000, 2, true}), 0);
  ASSERT_EQ(unit->initialize(), 0);
  StreamFormat back;
  ASSERT_EQ(unit->getStreamFormat(Scope::Output, 1, back), 0);
  EXPECT_EQ(back.sampleRate, 44100);
  EXPECT_EQ(back.channelsPerFrame, 1u);
  // Unknown device and more channels than the device has are refused.
  ASSERT_EQ(unit->uninitialize(), 0);
  EXPECT_NE(unit->setCurrentDevice(99), 0);
  // Three channels exceed device 10's two.
  EXPECT_NE(unit->setStreamFormat(Scope::Output, 1, {48000, 3, true}), 0);
}

// Sample n of a sine starting at phase 0. Example: 1000 Hz at 48000 Hz and n = 12000 gives
// 2π·1000·12000/48000 = 500π, so the sample is 0.
double expected_sample(double freq, double amp, double rate, size_t n) {
  return amp * std::sin(2.0 * std::numbers::pi * freq * double(n) / rate);
}

// Catches an IO thread that is not paced by the buffer period, renders the wrong tones,
// restarts the phase every cycle, or calls back after stop() returned.
TEST(SimInputUnit, PacedCallbacksDeliverPhaseContinuousSines) {
  auto sys = make(kWorld);
  std::unique_ptr<InputUnit> unit;
  ASSERT_EQ(sys->newInputUnit(unit), 0);
  Capture cap;
  ASSERT_EQ(configure(*unit, 10, 2, 48000, cap), 0);
  // 500 ms at 10 ms per cycle gives about 50 callbacks. The upper bound of 55 catches an IO thread
  // that is not paced.
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(unit->stop(), 0);
  const uint64_t calls = cap.callbacks.load();
  // 480 frames at 48 kHz: 100 cycles per second, so about 50; a busy machine may lag.
  EXPECT_GE(calls, 20u);
  EXPECT_LE(calls, 55u);
  EXPECT_EQ(cap.failures.load(), 0u);
  EXPECT_EQ(cap.lastFrames.load(), 480u);
  // A callback counted after this pause would have run after stop() returned.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(cap.callbacks.load(), calls) << "callback after stop() returned";

  const size_t frames = cap.recordedFrames.load();
  // At least 20 full cycles were recorded.
  ASSERT_GE(frames, 20u * 480u);
  double worst = 0;
  // Each frame is compared with the sine counted from frame 0 of the whole recording. A phase that
  // restarts every cycle would diverge from frame 480 on. Left must carry 440 Hz at 0.5 and right
  // 1000 Hz at 0.25, as in kWorld.
  for (size_t n = 0; n < frames; ++n) {
    worst = std::max(worst, std::abs(cap.recorded[2 * n] - expected_sample(440, 0.5, 48000, n)));
    worst =
        std::max(worst, std::abs(cap.recorded[2 * n + 1] - expected_sample(1000, 0.25, 48000, n)));
  }
  EXPECT_LT(worst, 1e-3);
}

// Catches timed IO faults that do not start on time, or do not do what they say.
TEST(SimInputUnit, TimedIoFaultsApplyRelativeToStart) {
  // Renders fail from 100 to 200 ms after start, and the device dies at 400 ms.
  auto sys = make(R"({"devices": [
      {"id": 5, "input": {"streams": [2], "bufferFrames": 480},
       "ioFaults": [{"kind": "renderFails", "atMs": 100, "durationMs": 100, "status": -10863},
                    {"kind": "dies", "atMs": 400}]}]})");
  Heard heard;
  const PropertyAddress livn{prop::kDeviceIsAlive, Scope::Global, 0};
  // The listener is added before start, so the death notification cannot be missed.
  ASSERT_EQ(sys->addPropertyListener(5, livn, Heard::proc, &heard), 0);
  std::unique_ptr<InputUnit> unit;
  ASSERT_EQ(sys->newInputUnit(unit), 0);
  Capture cap;
  ASSERT_EQ(configure(*unit, 5, 2, 48000, cap), 0);
  std::this_thread::sleep_for(600ms);
  const uint64_t calls = cap.callbacks.load();
  // Renders failed for ~100 ms (~10 cycles) with the scripted status.
  EXPECT_GE(cap.failures.load(), 3u);
  EXPECT_LE(cap.failures.load(), 16u);
  EXPECT_EQ(cap.lastStatus.load(), -10863);
  // The device died at 400 ms: no callbacks since, alive reads 0, listeners told.
  std::this_thread::sleep_for(100ms);
  // No callback may arrive between 600 and 700 ms, long after the death.
  EXPECT_EQ(cap.callbacks.load(), calls);
  // About 40 cycles fit before 400 ms.
  EXPECT_GE(calls, 15u);
  EXPECT_LE(calls, 45u);
  uint32_t alive = 1;
  // A dead device still exists: the read succeeds and reports 0, unlike a removed device.
  EXPECT_EQ(sys->getIsAlive(5, alive), 0);
  EXPECT_EQ(alive, 0u);
  EXPECT_TRUE(heard.waitFor(1));
  EXPECT_EQ(unit->stop(), 0);
  sys->removePropertyListener(5, livn, Heard::proc, &heard);
}

// Catches oversize blocks not being delivered, or render accepting more than the slice.
TEST(SimInputUnit, OversizeBlocksExceedTheSliceAndRenderRefusesThem) {
  auto sys = make(R"({"devices": [
      {"id": 5, "input": {"streams": [2], "bufferFrames": 256},
       "ioFaults": [{"kind": "oversize", "atMs": 0}]}]})");
  std::unique_ptr<InputUnit> unit;
  ASSERT_EQ(sys->newInputUnit(unit), 0);
  Capture cap;
  ASSERT_EQ(configure(*unit, 5, 2, 48000, cap), 0);  // slice 4096
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(unit->stop(), 0);
  EXPECT_GT(cap.callbacks.load(), 0u);
  // 8192-frame blocks exceed the 4096-frame slice. block has room for 16384 stereo frames (131072
  // bytes against the 65536 needed), so the refusals come from the slice, not from buffer space.
  EXPECT_EQ(cap.lastFrames.load(), 8192u);
  // Every render was refused, with no exception.
  EXPECT_EQ(cap.failures.load(), cap.callbacks.load());
  EXPECT_EQ(cap.lastStatus.load(), -10874);
}

// Catches callbacks continuing after "callbacksStop" or after the device was removed.
TEST(SimInputUnit, CallbacksStopOnScriptAndOnRemoval) {
  // One run uses a callbacksStop fault at 150 ms, the other a scenario event removing the device
  // at 300 ms.
  for (bool removal : {false, true}) {
    auto sys = make(removal ? std::string(R"({"devices": [
        {"id": 5, "input": {"streams": [1], "bufferFrames": 480}}],
        "events": [{"atMs": 300, "kind": "removeDevice", "device": 5}]})")
                            : std::string(R"({"devices": [
        {"id": 5, "input": {"streams": [1], "bufferFrames": 480},
         "ioFaults": [{"kind": "callbacksStop", "atMs": 150}]}]})"));
    std::unique_ptr<InputUnit> unit;
    ASSERT_EQ(sys->newInputUnit(unit), 0);
    Capture cap;
    ASSERT_EQ(configure(*unit, 5, 1, 48000, cap), 0);
    std::this_thread::sleep_for(500ms);
    // The count must stay flat for 100 ms after 500 ms.
    const uint64_t calls = cap.callbacks.load();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(cap.callbacks.load(), calls) << (removal ? "removal" : "callbacksStop");
    // About 14 (stopped at 150 ms of 10 ms cycles) or 28 (removed at 300 ms).
    EXPECT_GE(calls, 3u);
    EXPECT_LE(calls, 40u);
    uint32_t alive = 1;
    // A removed device is an unknown object. After callbacksStop the device still exists and reads
    // as alive.
    Status s = sys->getIsAlive(5, alive);
    if (removal) {
      EXPECT_EQ(s, status::kBadObject);
    } else {
      EXPECT_EQ(alive, 1u);
    }
    // stop succeeds even after the device has been removed.
    EXPECT_EQ(unit->stop(), 0);
  }
}

// A device added by code (as a plug-in-backed device will be) joins the world like any other.
TEST(SimAudioSystemDevices, AddDeviceListsItAndRefusesTakenIds) {
  auto sys = make(kWorld);
  ScenarioDeviceConfig cfg;
  cfg.id = 20;
  cfg.name = "Added";
  cfg.inputStreams = {2};
  // addDevice takes a shared device built from a config. The config is reused below with only its
  // id changed.
  EXPECT_EQ(sys->addDevice(std::make_shared<ScenarioDevice>(cfg)), 0);
  cfg.id = 10;
  // Id 10 is already taken, so the device is refused and not listed.
  EXPECT_EQ(sys->addDevice(std::make_shared<ScenarioDevice>(cfg)), status::kBadObject);
  std::vector<ObjectID> ids;
  EXPECT_EQ(sys->getDevices(ids), 0);
  // An added device is appended after the scenario's devices.
  EXPECT_EQ(ids, (std::vector<ObjectID>{10, 11, 20}));
}

}  // namespace
}  // namespace tiralo::audio
