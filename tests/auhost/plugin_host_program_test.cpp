// tiralo-plugin-host as the host application sees it, on real LV2 plug-ins: the test bundles
// (the DPF gain, plain probes) and Debian's mda-lv2.
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cmath>
#include <thread>

#include "PluginHostRun.h"
#include "auhost/PluginKey.h"
#include "auhost/StateCodec.h"
#include "pluginhost/Base64.h"

namespace tiralo::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string keyFor(const std::string& uri, uint32_t type = auhost::kTypeEffect) {
  const uint64_t h = auhost::fnv1a64(uri);
  return auhost::pluginKey(type, uint32_t(h >> 32), uint32_t(h));
}
const std::string kGainKey = keyFor("urn:tiralo:tests:gain");
const std::string kMonoKey = keyFor("urn:tiralo:tests:mono-gain");

std::string stateWith(double gain) {
  effects::FullState s;
  s["gain"].number = gain;
  return auhost::encodeState(s);
}

// A binary property list holding an array, not a dictionary.
std::string arrayState() {
  plist_t array = plist_new_array();
  plist_array_append_item(array, plist_new_real(0.5));
  char* bin = nullptr;
  uint32_t len = 0;
  plist_to_bin(array, &bin, &len);
  std::string text = pluginhost::base64Encode(reinterpret_cast<const uint8_t*>(bin), len);
  plist_to_bin_free(bin);
  plist_free(array);
  return text;
}

// Sends blocks until the reply matches want (commands are handled asynchronously).
bool processUntil(PluginHostRun& run, const std::vector<float>& in,
                  const std::function<float(size_t)>& want) {
  for (int tries = 0; tries < 50; ++tries) {
    const auto out = run.process(in);
    bool all = out.size() == in.size();
    for (size_t i = 0; all && i < in.size(); ++i) all = std::fabs(out[i] - want(i)) < 1e-6f;
    if (all) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Catches wrong order (aumf before aufx), instruments listed, keys not from the URI hash or
// changing between runs, a wrong "format".
TEST(PluginHostList, OrderKeysAndKinds) {
  const json first = listEffects();
  ASSERT_TRUE(first.is_array());
  EXPECT_EQ(first, listEffects());
  bool seenMusic = false;
  for (const auto& e : first) {
    EXPECT_EQ(e.value("format", ""), "au");
    const std::string key = e.value("key", "");
    ASSERT_EQ(key.size(), 24u);
    if (key.substr(0, 8) == "61756d66") {
      seenMusic = true;
    } else {
      EXPECT_FALSE(seenMusic) << "an 'aufx' after an 'aumf': " << e.dump();
    }
  }
  EXPECT_EQ(keyOf(first, "Tiralo Gain"), kGainKey);
  EXPECT_EQ(keyOf(first, "Tiralo Mono Gain"), kMonoKey);
  EXPECT_EQ(keyOf(first, "Tiralo MIDI Effect"),
            keyFor("urn:tiralo:tests:midi-effect", auhost::kTypeMusicEffect));
  EXPECT_EQ(keyOf(first, "Tiralo Synth"), "");
  EXPECT_EQ(keyOf(first, "MDA JX10"), "");  // a third-party instrument
  EXPECT_EQ(keyOf(first, "MDA Overdrive"), keyFor("http://drobilla.net/plugins/mda/Overdrive"));
  for (const auto& e : first) {
    if (e.value("name", "") == "Tiralo Mono Gain") {
      EXPECT_EQ(e.value("manufacturer", ""), "Tiralo Tests");
    }
  }
}

// Catches LV2_PATH ignored: with only the test bundles, mda-lv2 disappears.
TEST(PluginHostList, HonoursLv2Path) {
  const json list = listEffects({lv2Path(false)});
  EXPECT_NE(keyOf(list, "Tiralo Gain"), "");
  EXPECT_EQ(keyOf(list, "MDA Overdrive"), "");
  EXPECT_EQ(listEffects({"LV2_PATH=/nonexistent"}).dump(), "[]");
}

// Catches set-up errors with the wrong message or status.
TEST(PluginHostRun, SetUpErrors) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string line;
  } cases[] = {
      {{}, 2, "ERROR usage: list | run <key> <sampleRate>"},
      {{"play"}, 2, "ERROR bad arguments"},
      {{"run", kGainKey}, 2, "ERROR bad arguments"},
      {{"run", kGainKey.substr(1), "48000"}, 2, "ERROR bad arguments"},
      {{"run", "61756d75" + kGainKey.substr(8), "48000"}, 2, "ERROR bad arguments"},
      {{"run", kGainKey, "44.1k"}, 2, "ERROR bad arguments"},
      {{"run", kGainKey, " 48000"}, 2, "ERROR bad arguments"},
      {{"run", kGainKey, "384001"}, 2, "ERROR bad arguments"},
      {{"run", kGainKey, "nan"}, 2, "ERROR bad arguments"},
      {{"run", keyFor("urn:tiralo:tests:absent"), "48000"},
       4,
       "ERROR load failed: no installed effect has the key " + keyFor("urn:tiralo:tests:absent")},
      {{"run", keyFor("urn:tiralo:tests:needs-feature"), "48000"},
       4,
       "ERROR load failed: the plug-in requires the feature urn:tiralo:tests:missing-feature, "
       "which this host does not provide"},
  };
  for (const auto& c : cases) {
    PluginHostRun run(c.args);
    const auto exit = run.child.waitExit();
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.code, c.code) << c.line;
    EXPECT_EQ(run.child.stderrText(), c.line + "\n");
    EXPECT_TRUE(run.child.stdoutBytes().empty());
  }
}

// Catches the extreme sample rates refused, upper-case keys refused, latency not read from the
// plug-in's latency port, a READY name built wrongly.
TEST(PluginHostRun, ReadyLine) {
  struct Case {
    std::string key, rate;
    json ready;
  } cases[] = {
      {kGainKey, "48000", {{"latencySamples", 32}, {"name", "Tiralo Tests Tiralo Gain"}}},
      {kMonoKey, "8000", {{"latencySamples", 7}, {"name", "Tiralo Tests Tiralo Mono Gain"}}},
      {[] {
         std::string k = kMonoKey;
         for (char& c : k) c = char(std::toupper(c));
         return k;
       }(),
       "384000",
       {{"latencySamples", 7}, {"name", "Tiralo Tests Tiralo Mono Gain"}}},
      {keyFor("urn:tiralo:tests:midi-effect", auhost::kTypeMusicEffect),
       "48000",
       {{"latencySamples", 7}, {"name", "Tiralo MIDI Effect"}}},
  };
  for (const auto& c : cases) {
    PluginHostRun run({"run", c.key, c.rate});
    EXPECT_EQ(run.ready(), c.ready) << run.child.stderrText();
    const auto exit = run.finish();
    EXPECT_EQ(exit.code, 0);
  }
}

// Catches audio not passing the gain, a lost header word, parameter values not kept between
// blocks, a "setState" parameter that never reaches the audio thread.
TEST(PluginHostRun, AudioThroughTheGainAndParameterEdits) {
  PluginHostRun run({"run", kGainKey, "48000"});
  ASSERT_TRUE(run.ready().is_object());
  const auto in = ramp(4096);
  run.send(pcmFrame(in, 77, 2));
  const auto reply = run.next();
  EXPECT_EQ(reply.header.word1, 77u);
  EXPECT_EQ(reply.header.word3, 2u);
  EXPECT_EQ(reply.samples(), in);  // gain 1 by default
  run.command({{"cmd", "setState"}, {"state", stateWith(0.5)}});
  EXPECT_TRUE(processUntil(run, ramp(128), [&](size_t i) { return ramp(128)[i] * 0.5f; }));
  EXPECT_TRUE(processUntil(run, ramp(300), [&](size_t i) { return ramp(300)[i] * 0.5f; }));
  EXPECT_EQ(run.finish().code, 0);
  EXPECT_EQ(run.child.stderrText().find("ERROR"), std::string::npos);
}

// Catches a mono plug-in run on one channel only, or its two instances not both given the
// parameter: each channel goes through its own instance.
TEST(PluginHostRun, MonoPluginRunsOncePerChannel) {
  PluginHostRun run({"run", kMonoKey, "48000"});
  ASSERT_TRUE(run.ready().is_object());
  const auto in = ramp(256);
  EXPECT_EQ(run.process(in), in);
  run.command({{"cmd", "setState"}, {"state", stateWith(2.0)}});
  EXPECT_TRUE(processUntil(run, in, [&](size_t i) { return in[i] * 2.0f; }));
  EXPECT_EQ(run.finish().code, 0);
}

// Catches a third-party plug-in (Debian's mda-lv2) that does not load or process.
TEST(PluginHostRun, ThirdPartyPluginProcesses) {
  const json list = listEffects();
  for (const char* name : {"MDA Overdrive", "MDA Stereo", "MDA Detune"}) {
    PluginHostRun run({"run", keyOf(list, name), "44100"});
    const json ready = run.ready();
    ASSERT_TRUE(ready.is_object()) << name << ": " << run.child.stderrText();
    EXPECT_EQ(ready.value("name", ""), std::string("MDA LV2 ") + name);
    const auto out = run.process(ramp(512));
    ASSERT_EQ(out.size(), 1024u) << name;
    for (float v : out) ASSERT_TRUE(std::isfinite(v)) << name;
    EXPECT_EQ(run.finish().code, 0);
  }
}

// Catches a state that does not carry the parameter and the plug-in's own data from one run to
// the next, or a different sound after restoring it.
TEST(PluginHostState, RoundTripBetweenRuns) {
  std::string saved;
  std::vector<float> sound;
  const auto in = ramp(512);
  {
    PluginHostRun run({"run", kGainKey, "48000"});
    ASSERT_TRUE(run.ready().is_object());
    run.command({{"cmd", "setState"}, {"state", stateWith(0.25)}});
    ASSERT_TRUE(processUntil(run, in, [&](size_t i) { return in[i] * 0.25f; }));
    sound = run.process(in);
    saved = run.getState();
    run.finish();
  }
  const auto dict = auhost::decodeState(saved);
  ASSERT_TRUE(dict);
  EXPECT_EQ(dict->at("gain").number, 0.25);
  size_t dataEntries = 0;
  for (const auto& [k, v] : *dict) dataEntries += v.isData ? 1 : 0;
  EXPECT_GE(dataEntries, 1u) << "the DPF gain's state property is missing";

  PluginHostRun run({"run", kGainKey, "48000"});
  ASSERT_TRUE(run.ready().is_object());
  run.command({{"cmd", "setState"}, {"state", saved}});
  EXPECT_TRUE(processUntil(run, in, [&](size_t i) { return sound[i]; }));
  EXPECT_EQ(auhost::decodeState(run.getState()), dict);
  run.finish();
}

// Catches the plug-in's own state data not restored through the state extension.
TEST(PluginHostState, PluginDataRestored) {
  PluginHostRun run({"run", kGainKey, "48000"});
  ASSERT_TRUE(run.ready().is_object());
  auto dict = auhost::decodeState(run.getState());
  ASSERT_TRUE(dict);
  std::string noteKey;
  for (const auto& [k, v] : *dict)
    if (v.isData && k.find("note") != std::string::npos) noteKey = k;
  ASSERT_FALSE(noteKey.empty()) << "no state property for the note";
  const std::string type = "http://lv2plug.in/ns/ext/atom#String";
  auto& value = (*dict)[noteKey].data;
  value.assign(type.begin(), type.end());
  value.push_back(0);
  for (char c : std::string("hello")) value.push_back(uint8_t(c));
  value.push_back(0);
  run.command({{"cmd", "setState"}, {"state", auhost::encodeState(*dict)}});
  const auto back = auhost::decodeState(run.getState());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at(noteKey), dict->at(noteKey));
  run.finish();
}

// Catches a text value without its closing NUL handed to the plug-in, which reads it as a C
// string past its end (the DPF gain does; the sanitizer tree reports the read): such a value,
// and an empty one, are left out and the note stays as it was.
TEST(PluginHostState, UnterminatedTextLeftOut) {
  PluginHostRun run({"run", kGainKey, "48000"});
  ASSERT_TRUE(run.ready().is_object());
  auto dict = auhost::decodeState(run.getState());
  ASSERT_TRUE(dict);
  std::string noteKey;
  for (const auto& [k, v] : *dict)
    if (v.isData && k.find("note") != std::string::npos) noteKey = k;
  ASSERT_FALSE(noteKey.empty()) << "no state property for the note";
  const std::string type = "http://lv2plug.in/ns/ext/atom#String";
  auto note = [&](const std::string& value) {
    effects::FullState s = *dict;
    s[noteKey].data.assign(type.begin(), type.end());
    s[noteKey].data.push_back(0);
    s[noteKey].data.insert(s[noteKey].data.end(), value.begin(), value.end());
    return auhost::encodeState(s);
  };
  run.command({{"cmd", "setState"}, {"state", note(std::string("kept", 5))}});
  const std::string kept = run.getState();
  for (const std::string& bad : {std::string("hello"), std::string()}) {
    run.command({{"cmd", "setState"}, {"state", note(bad)}});
    EXPECT_EQ(run.getState(), kept) << bad;
  }
  EXPECT_EQ(run.finish().code, 0);
}

// Catches unusable state texts applied or passed over silently, and usable ones warned about.
TEST(PluginHostState, SetStateWarnings) {
  const std::string warn = "WARN state could not be read; the plugin keeps its own";
  struct Case {
    json state;
    bool warns;
  } cases[] = {
      {"not base64!", true},   {"aGVsbG8gd29ybGQ=", true},  // base64, but no property list
      {arrayState(), true},    {42, false},                 // not a string: nothing at all
      {stateWith(1.5), false},
  };
  PluginHostRun run({"run", kMonoKey, "48000"});
  ASSERT_TRUE(run.ready().is_object());
  for (const auto& c : cases) {
    const size_t before = run.child.lines().size();
    run.command({{"cmd", "setState"}, {"state", c.state}});
    run.getState();  // answered after the setState: its WARN, if any, was written first
    // Standard error is read on its own: give the line time to arrive here.
    auto lines = run.child.lines();
    for (int i = 0; i < 50 && lines.size() == before; ++i) {
      std::this_thread::sleep_for(20ms);
      lines = run.child.lines();
    }
    const bool warned = lines.size() > before && lines.back().text == warn;
    EXPECT_EQ(warned, c.warns) << c.state.dump();
  }
  run.finish();
}

// Catches getState ids taken from non-integers, or a wrong event shape.
TEST(PluginHostState, GetStateIds) {
  PluginHostRun run({"run", kMonoKey, "48000"});
  ASSERT_TRUE(run.ready().is_object());
  struct Case {
    json cmd;
    json id;
  } cases[] = {
      {{{"cmd", "getState"}, {"id", 3}}, 3},
      {{{"cmd", "getState"}, {"id", 3.5}}, 0},
      {{{"cmd", "getState"}, {"id", "3"}}, 0},
      {{{"cmd", "getState"}}, 0},
  };
  for (const auto& c : cases) {
    run.command(c.cmd);
    const json e = run.event();
    EXPECT_EQ(e.value("event", ""), "state");
    EXPECT_EQ(e["id"], c.id) << c.cmd.dump();
    EXPECT_TRUE(auhost::decodeState(e.value("state", "")).has_value());
  }
  run.finish();
}

// Catches an editor command that stops the audio when no display exists.
TEST(PluginHostEditor, NoDisplayWarnsAndAudioGoesOn) {
  PluginHostRun run({"run", kGainKey, "48000"}, {lv2Path()}, {"DISPLAY", "WAYLAND_DISPLAY"});
  ASSERT_TRUE(run.ready().is_object());
  run.command({{"cmd", "showEditor"}});
  EXPECT_TRUE(run.child.waitForLine("WARN the editor window is not available", 5s));
  const auto in = ramp(64);
  EXPECT_EQ(run.process(in), in);
  EXPECT_EQ(run.finish().code, 0);
}

}  // namespace
}  // namespace tiralo::testing
