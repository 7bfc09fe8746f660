// Device listing in process, on the stand-in audio system wrapped to fail channel-name reads
// on a pattern a scenario cannot express. Each case runs in a forked child so standard
// output is its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include "devices/Ratectl.h"
#include "platform/audio/UnavailableAudioSystem.h"
#include "platform/audio/sim/SimAudioSystem.h"
#include "tests/devices/ChildRunner.h"

using namespace tiralo;
using tiralo::test::Child;
using tiralo::test::ChildResult;

namespace {

const char kMic[] = R"({
  "devices": [
    {"id": 40, "name": "Mic", "input": {"streams": [2], "elementNames": ["Left", "Right"]}}
  ]
})";

// Wraps the stand-in to fail channel-name reads on a pattern the scenario cannot express.
class FlakyNames : public audio::AudioSystem {
 public:
  FlakyNames(audio::AudioSystem& inner, int failEvery) : in_(inner), every_(failEvery) {}
  audio::Status getElementName(ObjectID d, Scope s, uint32_t e, std::string& out) override {
    // A failing read may leave junk behind; the caller must not print it.
    if (++calls_ % every_ != 0) {
      out = "junk";
      return status::kUnspecified;
    }
    return in_.getElementName(d, s, e, out);
  }
  audio::Status getDevices(std::vector<ObjectID>& o) override { return in_.getDevices(o); }
  audio::Status getDefaultInputDevice(ObjectID& o) override { return in_.getDefaultInputDevice(o); }
  audio::Status getDefaultOutputDevice(ObjectID& o) override {
    return in_.getDefaultOutputDevice(o);
  }
  audio::Status getDeviceName(ObjectID d, std::string& o) override {
    return in_.getDeviceName(d, o);
  }
  audio::Status getDeviceUID(ObjectID d, std::string& o) override { return in_.getDeviceUID(d, o); }
  audio::Status getStreamConfiguration(ObjectID d, Scope s, std::vector<uint32_t>& o) override {
    return in_.getStreamConfiguration(d, s, o);
  }
  audio::Status getBufferFrameSize(ObjectID d, Scope s, uint32_t& o) override {
    return in_.getBufferFrameSize(d, s, o);
  }
  audio::Status getNominalSampleRate(ObjectID d, double& o) override {
    return in_.getNominalSampleRate(d, o);
  }
  audio::Status setNominalSampleRate(ObjectID d, double r) override {
    return in_.setNominalSampleRate(d, r);
  }
  audio::Status getIsAlive(ObjectID d, uint32_t& o) override { return in_.getIsAlive(d, o); }
  audio::Status setVolumeScalar(ObjectID d, Scope s, uint32_t e, float v) override {
    return in_.setVolumeScalar(d, s, e, v);
  }
  audio::Status addPropertyListener(ObjectID o, const PropertyAddress& a,
                                    audio::PropertyListenerProc p, void* c) override {
    return in_.addPropertyListener(o, a, p, c);
  }
  audio::Status removePropertyListener(ObjectID o, const PropertyAddress& a,
                                       audio::PropertyListenerProc p, void* c) override {
    return in_.removePropertyListener(o, a, p, c);
  }
  bool hasInputUnitComponent() override { return in_.hasInputUnitComponent(); }
  audio::Status newInputUnit(std::unique_ptr<audio::InputUnit>& o) override {
    return in_.newInputUnit(o);
  }

 private:
  audio::AudioSystem& in_;
  int every_;
  int calls_ = 0;
};

// Catches a channel name lost to one failed read (no retry), a retry loop that reads more
// than twice, and junk from a failed read printed.
TEST(RatectlDevices, ChannelNameReadTwice) {
  struct {
    int failEvery;  // every n-th read succeeds
    const char* out;
  } cases[] = {
      {1, "[\"Left\", \"Right\"]"},
      {2, "[\"Left\", \"Right\"]"},
      // Channel 1: reads 1 and 2 fail, so it is empty; channel 2: read 3 succeeds.
      {3, "[\"\", \"Right\"]"},
  };
  for (auto& c : cases) {
    Child child([&] {
      std::string error;
      auto sys = audio::sim_audio_system_from_json(kMic, error);
      if (!sys) return 90;
      FlakyNames flaky(*sys, c.failEvery);
      print_channel_names_json(flaky, 40, Scope::Input, 2);
      std::fflush(stdout);
      return 0;
    });
    ChildResult r = child.finish();
    EXPECT_EQ(r.out, c.out) << "every " << c.failEvery;
    EXPECT_EQ(r.exitCode, 0);
  }
}

// Catches the shipped build without an audio server printing anything but the empty list,
// or reporting a change as made.
TEST(RatectlDevices, UnreachableAudioSystem) {
  struct {
    std::vector<const char*> args;
    const char* out;
    int exitCode;
  } cases[] = {
      {{"ratectl", "devices"}, "[]\n", 1},
      {{"ratectl", "44100"}, "", 1},
      {{"ratectl", "44100", "usb"}, "", 1},
      {{"ratectl", "volume", "0.5"}, "", 1},
  };
  for (auto& c : cases) {
    Child child([&] {
      audio::UnavailableAudioSystem none;
      return ratectl_main(int(c.args.size()), const_cast<char**>(c.args.data()), none);
    });
    ChildResult r = child.finish();
    EXPECT_EQ(r.out, c.out) << c.args[1];
    EXPECT_EQ(r.err, "") << c.args[1];
    EXPECT_EQ(r.exitCode, c.exitCode) << c.args[1];
  }
}

}  // namespace
