// One contract for every audio backend: the stand-in (always) and PipeWire (on a private
// session), given the same small world, must answer the logic the same way.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <thread>

#include "platform/audio/pipewire/PipeWireAudioSystem.h"
#include "platform/audio/sim/SimAudioSystem.h"
#include "tests/support/PwTestSupport.h"

namespace tiralo::audio {
namespace {

using namespace std::chrono_literals;
using tiralo::testing::analyse_channel;

// Channel count comes from positions.size(), and tones[i] is the tone for channel i. An empty
// tones list leaves the source silent in both worlds.
struct SourceSpec {
  std::string uid, name;
  std::vector<std::string> positions;
  std::vector<std::pair<double, double>> tones;  // per channel: frequency, amplitude
};

// The world every backend builds: a default 2-channel source with tones, a silent 4-channel
// source and a stereo sink.
const SourceSpec kMic{"contract.mic", "Contract Mic", {"FL", "FR"}, {{440, 0.5}, {1000, 0.25}}};
// In the PipeWire world the quad is started with "--priority" 100 against the mic's 3000, and the
// tests expect the mic to come back as the default input.
const SourceSpec kQuad{"contract.quad", "Contract Quad", {"FL", "FR", "RL", "RR"}, {}};
const SourceSpec kSink{"contract.sink", "Contract Sink", {"FL", "FR"}, {}};

// system() gives null when the world could not be built, and problem() then holds the reason;
// AudioContractTest::SetUp asserts on this pair.
class World {
 public:
  virtual ~World() = default;
  virtual AudioSystem* system() = 0;
  virtual std::string problem() const = 0;
  // Takes the silent 4-channel source away, as an unplugged device goes; false if it cannot.
  virtual bool unplugQuad(ObjectID quad) = 0;
};

// Builds the simulated system from one JSON text: the mic is id 40, the quad 41 and the sink 42,
// with 40 and 42 as the defaults.
class SimWorld : public World {
 public:
  SimWorld() {
    auto json_list = [](const std::vector<std::string>& v) {
      std::string s = "[";
      // The first element gets no leading comma, so {"FL","FR"} becomes ["FL","FR"], and an empty
      // vector becomes [].
      for (size_t i = 0; i < v.size(); ++i) s += (i ? ",\"" : "\"") + v[i] + "\"";
      return s + "]";
    };
    // Each tone becomes an object holding its frequency and amplitude. std::to_string prints six
    // decimals, so 440 is written as 440.000000. A source without tones gets [].
    auto signals = [](const SourceSpec& s) {
      std::string j = "[";
      for (size_t i = 0; i < s.tones.size(); ++i)
        j += (i ? "," : "") + std::string("{\"frequency\":") + std::to_string(s.tones[i].first) +
             ",\"amplitude\":" + std::to_string(s.tones[i].second) + "}";
      return j + "]";
    };
    // Buffer size and rate as the private PipeWire session runs them.
    auto source = [&](int id, const SourceSpec& s) {
      // "streams" holds a single entry, the channel count, so kMic gives [2] and kQuad gives [4].
      return "{\"id\":" + std::to_string(id) + ",\"uid\":\"" + s.uid + "\",\"name\":\"" + s.name +
             "\",\"input\":{\"streams\":[" + std::to_string(s.positions.size()) +
             "],\"bufferFrames\":1024,\"elementNames\":" + json_list(s.positions) +
             ",\"signals\":" + signals(s) + "}}";
    };
    // The sink is written out inline with an "output" scope and no signals, so it offers no input
    // channels.
    const std::string text =
        "{\"devices\":[" + source(40, kMic) + "," + source(41, kQuad) + ",{\"id\":42,\"uid\":\"" +
        kSink.uid + "\",\"name\":\"" + kSink.name +
        "\",\"output\":{\"streams\":[2],\"bufferFrames\":1024,\"elementNames\":" +
        json_list(kSink.positions) + "}}],\"defaultInput\":40,\"defaultOutput\":42}";
    // Any parse error is written into problem_; a null sys_ then fails SetUp with that text.
    sys_ = sim_audio_system_from_json(text, problem_);
  }
  AudioSystem* system() override { return sys_.get(); }
  std::string problem() const override { return problem_; }
  // Succeeds only when removeDevice answers status::kOk for the ID that byUid found.
  bool unplugQuad(ObjectID quad) override { return sys_->removeDevice(quad) == status::kOk; }

 private:
  std::unique_ptr<SimAudioSystem> sys_;
  std::string problem_;
};

class PipeWireWorld : public World {
 public:
  // The steps run in order: session, tone nodes, backend connection, then a wait for the listing.
  // Each early return leaves problem_ non-empty, so system() yields null.
  PipeWireWorld() {
    if (!session_.ok()) {
      problem_ = session_.error();
      return;
    }
    // Turns a SourceSpec into ToneNode arguments. Tones are written as
    // "index:frequency:amplitude", and positions are comma-joined after "--positions". For kMic
    // this gives "0:440.000000:0.500000", "1:1000.000000:0.250000" and "FL,FR".
    auto toneNode = [](const SourceSpec& s, std::vector<std::string> extra) {
      testing::ToneSpec t{s.uid, s.name, unsigned(s.positions.size()), {}, std::move(extra)};
      for (size_t i = 0; i < s.tones.size(); ++i)
        t.tones.push_back(std::to_string(i) + ":" + std::to_string(s.tones[i].first) + ":" +
                          std::to_string(s.tones[i].second));
      std::string pos;
      for (const auto& p : s.positions) pos += (pos.empty() ? "" : ",") + p;
      t.extra.push_back("--positions");
      t.extra.push_back(pos);
      return t;
    };
    // The push order matters: unplugQuad stops nodes_[1], which must be the quad.
    nodes_.push_back(std::make_unique<testing::ToneNode>(toneNode(kMic, {"--priority", "3000"})));
    nodes_.push_back(std::make_unique<testing::ToneNode>(toneNode(kQuad, {"--priority", "100"})));
    nodes_.push_back(std::make_unique<testing::ToneNode>(toneNode(kSink, {"--sink"})));
    // Any node that is not ready marks the whole world as failed.
    for (const auto& n : nodes_)
      if (!n->ready()) problem_ = "tone-source did not start";
    if (!problem_.empty()) return;
    sys_ = pipewire_audio_system_connect(problem_);
    if (!sys_) return;
    // The world is complete once all three are listed and the defaults are chosen.
    const bool complete = testing::wait_until(
        [&] {
          std::vector<ObjectID> ids;
          ObjectID in = 0, out = 0;
          return sys_->getDevices(ids) == 0 && ids.size() == 3 &&
                 sys_->getDefaultInputDevice(in) == 0 && in != 0 &&
                 sys_->getDefaultOutputDevice(out) == 0 && out != 0;
        },
        5s);
    if (!complete) problem_ = "the session never listed the three nodes and their defaults";
  }
  // Returns null whenever a problem was recorded, even if sys_ exists. This covers the listing
  // timeout.
  AudioSystem* system() override { return problem_.empty() ? sys_.get() : nullptr; }
  std::string problem() const override { return problem_; }
  // Stopping the process is not enough. Success means the backend itself answers kBadObject for
  // the old ID within 5 s.
  bool unplugQuad(ObjectID quad) override {
    nodes_[1]->stop();
    return testing::wait_until(
        [&] {
          std::string uid;
          return sys_->getDeviceUID(quad, uid) == status::kBadObject;
        },
        5s);
  }

 private:
  // Members are destroyed in reverse order, so sys_ disconnects before the nodes stop, and the
  // session ends last.
  testing::PwSession session_;
  std::vector<std::unique_ptr<testing::ToneNode>> nodes_;
  std::unique_ptr<AudioSystem> sys_;
  std::string problem_;
};

using WorldFactory = std::unique_ptr<World> (*)();

// Each test is run once per factory, and each run builds a fresh world, so state such as a changed
// rate or an unplugged quad never carries over.
class AudioContractTest : public ::testing::TestWithParam<WorldFactory> {
 protected:
  void SetUp() override {
    world_ = GetParam()();
    sys_ = world_->system();
    // ASSERT in SetUp ends the test before the body runs, and prints the world's reason.
    ASSERT_TRUE(sys_) << world_->problem();
  }
  // Linear scan over the current listing that returns kNoObject when no UID matches. A failing
  // getDevices is recorded as a non-fatal expectation.
  ObjectID byUid(const std::string& uid) {
    std::vector<ObjectID> ids;
    EXPECT_EQ(sys_->getDevices(ids), 0);
    for (ObjectID id : ids) {
      std::string u;
      if (sys_->getDeviceUID(id, u) == 0 && u == uid) return id;
    }
    return kNoObject;
  }
  std::unique_ptr<World> world_;
  AudioSystem* sys_ = nullptr;
};

// Catches a backend that lists devices, names, channel counts per scope or element names
// differently from the others.
TEST_P(AudioContractTest, DevicesNamesChannelsAndElements) {
  std::vector<ObjectID> ids;
  ASSERT_EQ(sys_->getDevices(ids), 0);
  ASSERT_EQ(ids.size(), 3u);
  // Device IDs must all lie above the system object's ID.
  for (ObjectID id : ids) EXPECT_GT(id, kSystemObject);
  // "has" is the scope that must carry the channels; "lacks" must report an empty configuration.
  struct Case {
    const SourceSpec* source;
    Scope has, lacks;
  };
  for (const Case& c :
       {Case{&kMic, Scope::Input, Scope::Output}, Case{&kQuad, Scope::Input, Scope::Output},
        Case{&kSink, Scope::Output, Scope::Input}}) {
    SCOPED_TRACE(c.source->uid);
    const ObjectID id = byUid(c.source->uid);
    ASSERT_NE(id, kNoObject);
    std::string name;
    EXPECT_EQ(sys_->getDeviceName(id, name), 0);
    EXPECT_EQ(name, c.source->name);
    std::vector<uint32_t> streams;
    EXPECT_EQ(sys_->getStreamConfiguration(id, c.has, streams), 0);
    // Exactly one stream whose width is the channel count, for example {4} for kQuad.
    EXPECT_EQ(streams, std::vector<uint32_t>{uint32_t(c.source->positions.size())});
    EXPECT_EQ(sys_->getStreamConfiguration(id, c.lacks, streams), 0);
    EXPECT_TRUE(streams.empty());
    // Element numbers start at 1, so element e names positions[e-1].
    for (uint32_t e = 1; e <= c.source->positions.size(); ++e) {
      std::string el;
      EXPECT_EQ(sys_->getElementName(id, c.has, e, el), 0);
      EXPECT_EQ(el, c.source->positions[e - 1]);
    }
    uint32_t frames = 0, alive = 0;
    EXPECT_EQ(sys_->getBufferFrameSize(id, c.has, frames), 0);
    // 1024 matches the bufferFrames in the simulated JSON and the private session's setting.
    EXPECT_EQ(frames, 1024u);
    EXPECT_EQ(sys_->getIsAlive(id, alive), 0);
    EXPECT_EQ(alive, 1u);
  }
  ObjectID in = 0, out = 0;
  EXPECT_EQ(sys_->getDefaultInputDevice(in), 0);
  EXPECT_EQ(in, byUid(kMic.uid));
  EXPECT_EQ(sys_->getDefaultOutputDevice(out), 0);
  EXPECT_EQ(out, byUid(kSink.uid));
  std::string none;
  // 987654 is just an ID that no device has.
  EXPECT_EQ(sys_->getDeviceName(987654, none), status::kBadObject);
}

// These are globals because the listener is registered with null client data.
std::atomic<int> gRateEvents{0};
std::atomic<bool> gRateEventOnCaller{false};
std::thread::id gCaller;
// Counts only the addresses whose selector is the nominal rate. It also flags a call made on the
// thread recorded in gCaller.
void on_rate(ObjectID, uint32_t n, const PropertyAddress* a, void*) {
  for (uint32_t i = 0; i < n; ++i)
    if (a[i].selector == prop::kNominalSampleRate) gRateEvents.fetch_add(1);
  if (std::this_thread::get_id() == gCaller) gRateEventOnCaller = true;
}

// Catches a rate change that is not read back, or whose listener does not fire (or fires
// on the caller's thread instead of the notification thread).
TEST_P(AudioContractTest, RateChangeIsReadBackAndNotified) {
  const ObjectID mic = byUid(kMic.uid);
  ASSERT_NE(mic, kNoObject);
  gRateEvents = 0;
  gRateEventOnCaller = false;
  // Recorded before the listener is added, so a synchronous callback from setNominalSampleRate
  // would be caught.
  gCaller = std::this_thread::get_id();
  const PropertyAddress addr{prop::kNominalSampleRate, Scope::Global, 0};
  ASSERT_EQ(sys_->addPropertyListener(mic, addr, on_rate, nullptr), 0);
  double rate = 0;
  EXPECT_EQ(sys_->getNominalSampleRate(mic, rate), 0);
  EXPECT_EQ(rate, 48000);
  ASSERT_EQ(sys_->setNominalSampleRate(mic, 96000), 0);
  EXPECT_EQ(sys_->getNominalSampleRate(mic, rate), 0);
  EXPECT_EQ(rate, 96000);
  // Notification is asynchronous, so the test waits up to 3 s instead of checking right away.
  EXPECT_TRUE(testing::wait_until([] { return gRateEvents.load() >= 1; }, 3s));
  EXPECT_FALSE(gRateEventOnCaller);
  EXPECT_EQ(sys_->removePropertyListener(mic, addr, on_rate, nullptr), 0);
}

// Callback target for the input unit. block is scratch space for one render, samples is the
// preallocated capture, frames counts the frames filled, and failures counts cycles that could not
// be rendered.
struct Sink {
  InputUnit* unit;
  uint32_t channels;
  std::vector<float> block, samples;
  std::atomic<size_t> frames{0};
  std::atomic<int> failures{0};
  static void cb(void* ref, const RenderCycle& cycle, uint32_t n) {
    auto* s = static_cast<Sink*>(ref);
    uint32_t bytes = 0;
    // Fails when n frames would overflow block. The byte capacity passed is the float count times
    // 4.
    if (size_t(n) * s->channels > s->block.size() ||
        s->unit->render(cycle, n, s->block.data(), uint32_t(s->block.size() * 4), bytes) != 0) {
      s->failures.fetch_add(1);
      return;
    }
    const size_t have = s->frames.load();
    // Clamps to the space left. With 96000 frames of room, have = 95500 and n = 1024 give take =
    // 500; once the buffer is full, take stays 0.
    const size_t take = std::min<size_t>(s->samples.size() / s->channels - have, n);
    std::copy_n(s->block.begin(), take * s->channels, s->samples.begin() + have * s->channels);
    // The new count is stored only after the copy, so a waiter that sees it reads copied samples.
    s->frames.store(have + take);
  }
};

// Catches a backend whose input unit delivers another device, rate, layout or level.
TEST_P(AudioContractTest, InputUnitDeliversTheDeviceTones) {
  const ObjectID mic = byUid(kMic.uid);
  ASSERT_NE(mic, kNoObject);
  std::unique_ptr<InputUnit> unit;
  ASSERT_TRUE(sys_->hasInputUnitComponent());
  ASSERT_EQ(sys_->newInputUnit(unit), 0);
  ASSERT_EQ(unit->enableIO(Scope::Input, 1, true), 0);
  ASSERT_EQ(unit->setCurrentDevice(mic), 0);
  ASSERT_EQ(unit->setMaximumFramesPerSlice(1024), 0);
  StreamFormat device;
  ASSERT_EQ(unit->getStreamFormat(Scope::Input, 1, device), 0);
  EXPECT_EQ(device.sampleRate, 48000);
  EXPECT_EQ(device.channelsPerFrame, 2u);
  ASSERT_EQ(unit->setStreamFormat(Scope::Output, 1, device), 0);
  // 8192 stereo frames of scratch space, and 96000 frames (2 s at 48000) of capture.
  Sink sink{unit.get(), 2, std::vector<float>(2 * 8192), std::vector<float>(2 * 96000)};
  ASSERT_EQ(unit->setInputCallback(&Sink::cb, &sink), 0);
  ASSERT_EQ(unit->initialize(), 0);
  ASSERT_EQ(unit->start(), 0);
  ASSERT_TRUE(testing::wait_until([&] { return sink.frames.load() >= 96000; }, 8s));
  EXPECT_EQ(unit->stop(), 0);
  EXPECT_EQ(unit->uninitialize(), 0);
  EXPECT_EQ(sink.failures.load(), 0);
  // Skips the first 24000 frames (half a second) and analyses the remaining 72000.
  std::vector<float> window(sink.samples.begin() + 2 * 24000, sink.samples.end());
  for (unsigned c = 0; c < 2; ++c) {
    SCOPED_TRACE("channel " + std::to_string(c));
    const auto st = analyse_channel(window, 2, c, 48000);
    // Frequency must be within 1% (440 ± 4.4) and peak within 2% (0.5 ± 0.01).
    EXPECT_NEAR(st.frequency, kMic.tones[c].first, kMic.tones[c].first * 0.01);
    EXPECT_NEAR(st.peak, kMic.tones[c].second, kMic.tones[c].second * 0.02);
  }
}

// Counts every call, whatever the address or client data.
std::atomic<int> gCalls{0};
void count_call(ObjectID, uint32_t, const PropertyAddress*, void*) { gCalls.fetch_add(1); }

// Catches backends that disagree on listener identity: duplicates called twice, a listener
// for another element or scope called (global scope or element 0 taken as a wildcard),
// removal of one never added answered as success, or a listener on no device accepted.
TEST_P(AudioContractTest, ListenersMatchExactlyAndAreKeptOnce) {
  const ObjectID mic = byUid(kMic.uid);
  ASSERT_NE(mic, kNoObject);
  gCalls = 0;
  const PropertyAddress rate{prop::kNominalSampleRate, Scope::Global, 0};
  const PropertyAddress rateElement1{prop::kNominalSampleRate, Scope::Global, 1};
  const PropertyAddress rateInput{prop::kNominalSampleRate, Scope::Input, 0};
  ASSERT_EQ(sys_->addPropertyListener(mic, rate, count_call, nullptr), 0);
  // A second identical add (same address, procedure and data) is accepted, but the later count of
  // 1 requires it to be kept only once.
  ASSERT_EQ(sys_->addPropertyListener(mic, rate, count_call, nullptr), 0);  // duplicate
  // Same procedure, but a different element and client data; a change at element 0 must not reach
  // it.
  ASSERT_EQ(sys_->addPropertyListener(mic, rateElement1, count_call, &gCalls), 0);
  // Input scope instead of global, so it must not fire for the global rate change either.
  ASSERT_EQ(sys_->addPropertyListener(mic, rateInput, count_call, &gCalls), 0);
  EXPECT_EQ(sys_->addPropertyListener(123456, rate, count_call, nullptr), status::kBadObject);
  EXPECT_EQ(sys_->addPropertyListener(mic, rate, nullptr, nullptr), status::kParamError);
  ASSERT_EQ(sys_->setNominalSampleRate(mic, 44100), 0);
  ASSERT_TRUE(testing::wait_until([] { return gCalls.load() >= 1; }, 3s));
  // Gives any extra or mismatched call time to arrive before the count is checked.
  std::this_thread::sleep_for(300ms);  // room for any wrong second call
  EXPECT_EQ(gCalls.load(), 1);
  EXPECT_EQ(sys_->removePropertyListener(mic, rate, count_call, nullptr), 0);
  // The duplicate was kept once, so a second removal finds nothing.
  EXPECT_EQ(sys_->removePropertyListener(mic, rate, count_call, nullptr),
            status::kIllegalOperation);
  // Client data is part of the identity, so &gCalls does not match the null-data listener.
  EXPECT_EQ(sys_->removePropertyListener(mic, rate, count_call, &gCalls),
            status::kIllegalOperation);
  EXPECT_EQ(sys_->removePropertyListener(mic, rateElement1, count_call, &gCalls), 0);
  EXPECT_EQ(sys_->removePropertyListener(mic, rateInput, count_call, &gCalls), 0);
  // Every listener has been removed here, so changing the rate back must not call any of them.
  gCalls = 0;
  ASSERT_EQ(sys_->setNominalSampleRate(mic, 48000), 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(gCalls.load(), 0) << "a removed listener was called";
}

// Catches backends that disagree on refusals: a change to an impossible rate or a gone
// device reported as success, and an input unit that takes an unknown, gone or output-only
// device, or settings while initialised.
TEST_P(AudioContractTest, RefusalsAreTheSameOnEveryBackend) {
  const ObjectID mic = byUid(kMic.uid), quad = byUid(kQuad.uid), sink = byUid(kSink.uid);
  ASSERT_NE(mic, kNoObject);
  ASSERT_NE(quad, kNoObject);
  ASSERT_NE(sink, kNoObject);
  // A rate of 0 is refused as an illegal operation rather than as a bad object.
  EXPECT_EQ(sys_->setNominalSampleRate(mic, 0), status::kIllegalOperation);
  EXPECT_EQ(sys_->setNominalSampleRate(123456, 48000), status::kBadObject);

  std::unique_ptr<InputUnit> unit;
  ASSERT_EQ(sys_->newInputUnit(unit), 0);
  // start before initialize is refused.
  EXPECT_EQ(unit->start(), unit_status::kUninitialized);
  EXPECT_EQ(unit->setCurrentDevice(123456), unit_status::kInvalidPropertyValue);
  // The sink has no input scope, so the unit rejects it.
  EXPECT_EQ(unit->setCurrentDevice(sink), unit_status::kInvalidPropertyValue);
  // Once the quad is unplugged, the unit, the rate setter and getIsAlive must all refuse its old
  // ID. alive starts at 1 so that an unwritten value is not mistaken for 0.
  ASSERT_TRUE(world_->unplugQuad(quad));
  EXPECT_EQ(unit->setCurrentDevice(quad), unit_status::kInvalidPropertyValue);
  EXPECT_EQ(sys_->setNominalSampleRate(quad, 48000), status::kBadObject);
  uint32_t alive = 1;
  EXPECT_EQ(sys_->getIsAlive(quad, alive), status::kBadObject);

  ASSERT_EQ(unit->enableIO(Scope::Input, 1, true), 0);
  ASSERT_EQ(unit->setCurrentDevice(mic), 0);
  // The unit is never started here, so this small sink only gives initialize() a callback to hold.
  Sink sink2{unit.get(), 2, std::vector<float>(2 * 8192), std::vector<float>(2 * 4800)};
  ASSERT_EQ(unit->setInputCallback(&Sink::cb, &sink2), 0);
  ASSERT_EQ(unit->initialize(), 0);
  // Once initialised, every setter answers kInitialized until uninitialize.
  EXPECT_EQ(unit->setCurrentDevice(mic), unit_status::kInitialized);
  EXPECT_EQ(unit->setMaximumFramesPerSlice(512), unit_status::kInitialized);
  EXPECT_EQ(unit->setStreamFormat(Scope::Output, 1, StreamFormat{48000, 2, true}),
            unit_status::kInitialized);
  EXPECT_EQ(unit->uninitialize(), 0);
}

// One factory per backend; the suite's parameter holds a pointer to one of them.
std::unique_ptr<World> make_sim() { return std::make_unique<SimWorld>(); }
std::unique_ptr<World> make_pipewire() { return std::make_unique<PipeWireWorld>(); }

INSTANTIATE_TEST_SUITE_P(Backends, AudioContractTest, ::testing::Values(&make_sim, &make_pipewire),
                         [](const ::testing::TestParamInfo<WorldFactory>& info) {
                           // Compares the parameter with make_sim's address to give each instance
                           // a readable "Sim" or "PipeWire" suffix.
                           return std::string(info.param == &make_sim ? "Sim" : "PipeWire");
                         });

}  // namespace
}  // namespace tiralo::audio
