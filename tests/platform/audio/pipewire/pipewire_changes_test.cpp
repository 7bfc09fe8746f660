// Which listeners a graph change wakes, no daemon: the change set between two published
// states, and exact listener matching.
#include <gtest/gtest.h>

#include "platform/audio/pipewire/PipeWireChanges.h"

namespace tiralo::audio::pw {
namespace {

// Each address pairs a property with a scope and element 0; the two stream-configuration addresses
// differ only in scope, which the matching test below relies on.
const PropertyAddress kList{prop::kDevices, Scope::Global, 0};
const PropertyAddress kDefIn{prop::kDefaultInputDevice, Scope::Global, 0};
const PropertyAddress kDefOut{prop::kDefaultOutputDevice, Scope::Global, 0};
const PropertyAddress kRate{prop::kNominalSampleRate, Scope::Global, 0};
const PropertyAddress kAlive{prop::kDeviceIsAlive, Scope::Global, 0};
const PropertyAddress kInCfg{prop::kStreamConfiguration, Scope::Input, 0};
const PropertyAddress kOutCfg{prop::kStreamConfiguration, Scope::Output, 0};

// Builds a published state whose device list is the map's keys in ascending order, so {5, 6, 7}
// lists 5, 6, 7; the default input and output are 0 unless given.
Published world(std::map<ObjectID, Published::Device> devices, ObjectID in = 0, ObjectID out = 0) {
  Published p;
  for (const auto& [id, d] : devices) p.devices.push_back(id);
  p.defaultInput = in;
  p.defaultOutput = out;
  // The map is moved only after the loop has read its keys; moving it first would leave the list
  // empty.
  p.perDevice = std::move(devices);
  return p;
}

// Catches a graph change that wakes the wrong listeners, none, or the right ones twice; a new
// device announced by more than the list; a lost or regained connection not announced.
TEST(PipeWireChanges, ChangeSetBetweenTwoStates) {
  const Published::Device mic{48000, {"FL", "FR"}, {}};
  const Published::Device sink{48000, {}, {"FL", "FR"}};
  const Published base = world({{5, mic}, {6, sink}}, 5, 6);
  // Each variant differs from its base device in one field, so each case below changes a single
  // thing.
  Published::Device mic44 = mic;
  mic44.rate = 44100;
  Published::Device mic4 = mic;
  mic4.input = {"FL", "FR", "RL", "RR"};
  Published::Device sinkMono = sink;
  sinkMono.output = {"MONO"};
  // A force of true stands for a connection that came back or was lost; want is compared as a
  // whole vector, so its order counts: liveness per device, then the list, then the defaults.
  const struct {
    const char* what;
    Published before, now;
    bool force;
    std::vector<Change> want;
  } cases[] = {
      {"nothing", base, base, false, {}},
      {"connection came back, nothing else", base, base, true, {{kSystemObject, kList}}},
      {"new device: the list only",
       base,
       world({{5, mic}, {6, sink}, {7, mic}}, 5, 6),
       false,
       {{kSystemObject, kList}}},
      {"device gone: liveness, list, default",
       base,
       world({{6, sink}}, 0, 6),
       false,
       {{5, kAlive}, {kSystemObject, kList}, {kSystemObject, kDefIn}}},
      {"default output moves",
       base,
       world({{5, mic}, {6, sink}}, 5, 0),
       false,
       {{kSystemObject, kDefOut}}},
      {"rate", base, world({{5, mic44}, {6, sink}}, 5, 6), false, {{5, kRate}}},
      {"input layout", base, world({{5, mic4}, {6, sink}}, 5, 6), false, {{5, kInCfg}}},
      {"output layout", base, world({{5, mic}, {6, sinkMono}}, 5, 6), false, {{6, kOutCfg}}},
      {"connection lost: everything goes",
       base,
       world({}),
       true,
       {{5, kAlive},
        {6, kAlive},
        {kSystemObject, kList},
        {kSystemObject, kDefIn},
        {kSystemObject, kDefOut}}},
  };
  // The case name is printed with a failure to show which row broke.
  for (const auto& c : cases)
    EXPECT_EQ(changes_between(c.before, c.now, c.force), c.want) << c.what;
}

// A do-nothing callback that only fills the listener's callback slot.
void proc(ObjectID, uint32_t, const PropertyAddress*, void*) {}

// Catches global scope or element 0 treated as wildcards, and another object's change heard.
TEST(PipeWireChanges, ListenersHearExactlyTheirAddress) {
  const Listener rate{5, kRate, proc, nullptr};
  EXPECT_TRUE(listener_hears(rate, {5, kRate}));
  EXPECT_FALSE(listener_hears(rate, {6, kRate}));
  // Element 1 against a listener on element 0 must not match: element 0 is no wildcard.
  EXPECT_FALSE(listener_hears(rate, {5, {prop::kNominalSampleRate, Scope::Global, 1}}));
  // A global-scope listener must hear neither the input nor the output configuration.
  const Listener globalCfg{5, {prop::kStreamConfiguration, Scope::Global, 0}, proc, nullptr};
  EXPECT_FALSE(listener_hears(globalCfg, {5, kInCfg}));
  EXPECT_FALSE(listener_hears(globalCfg, {5, kOutCfg}));
  const Listener inCfg{5, kInCfg, proc, nullptr};
  EXPECT_TRUE(listener_hears(inCfg, {5, kInCfg}));
  EXPECT_FALSE(listener_hears(inCfg, {5, kOutCfg}));
}

}  // namespace
}  // namespace tiralo::audio::pw
