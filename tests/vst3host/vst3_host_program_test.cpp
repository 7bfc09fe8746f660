// tiralo-vst3-host as the host application sees it, with real bundles: scan output, run
// set-up failures, the audio loop, parameter edits and state.
#include <gtest/gtest.h>

#include <thread>

#include "tests/vst3host/HostRun.h"

using namespace tiralo::testing;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

std::vector<float> ramp(uint32_t frames, float right = 0.25f) {
  std::vector<float> s(frames * 2);
  for (uint32_t i = 0; i < frames; ++i) {
    s[2 * i] = float(i % 100) / 100.f;
    s[2 * i + 1] = right;
  }
  return s;
}

// The gain's component state with another gain value, from the state the plug-in wrote.
std::string withGain(const std::string& component, const std::string& value) {
  const std::string from = std::string("gain\0", 5) + "1" + std::string("\0", 1);
  std::string c = component;
  const size_t at = c.find(from);
  if (at == std::string::npos) return "";
  return c.replace(at, from.size(), std::string("gain\0", 5) + value + std::string("\0", 1));
}

// Status lines travel on their own pipe: a reply on stdout can overtake them.
std::vector<ChildProcess::Line> waitForLines(ChildProcess& child, size_t count) {
  const auto until = std::chrono::steady_clock::now() + 2s;
  auto lines = child.lines();
  while (lines.size() < count && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
    lines = child.lines();
  }
  return lines;
}

}  // namespace

// The effect list: effects only (no instrument, no controller class), factory order, keys in
// base64url, the factory's vendor standing in for an empty one; nothing on stderr.
TEST(Vst3Scan, ListsEffectsOfEachBundle) {
  struct Case {
    std::string bundle;
    json expected;
  } cases[] = {
      {kProbe, json::array()},
      {fixture("TiraloSynthOnly.vst3"), json::array()},
      {kGain, json::parse(R"([{"format":"vst3","key":"IEZQRHNhbGNpYUdUAAAAAA",
                               "manufacturer":"Tiralo Tests","name":"Tiralo Gain"}])")},
  };
  for (auto [kind, name, vendor] : {std::tuple{probe::kEffect, "Probe Effect", "Probe Vendor"},
                                    {probe::kInstrumentFx, "Probe InstrFx", "Probe Vendor"},
                                    {probe::kAnonymous, "Probe Anonymous", "Probe Factory Vendor"},
                                    {probe::kTinyView, "Probe Tiny View", "Probe Vendor"},
                                    {probe::kFailing, "Probe Failing", "Probe Vendor"},
                                    {probe::kStubborn, "Probe Stubborn", "Probe Vendor"},
                                    {probe::kMono, "Probe Mono", "Probe Vendor"},
                                    {probe::kForeignView, "Probe Foreign View", "Probe Vendor"},
                                    {probe::kNoController, "Probe No Controller", "Probe Vendor"},
                                    {probe::kOddName, "", "Probe Vendor"}})
    cases[0].expected.push_back(
        {{"format", "vst3"}, {"key", probeKey(kind)}, {"name", name}, {"manufacturer", vendor}});
  for (auto& c : cases) {
    HostRun run({"scan", c.bundle});
    auto exit = run.finish();
    EXPECT_EQ(exit.code, 0) << c.bundle;
    const auto out = run.child.stdoutBytes();
    const std::string text(out.begin(), out.end());
    EXPECT_EQ(json::parse(text, nullptr, false), c.expected) << text;
    EXPECT_FALSE(!text.empty() && text.back() == '\n');
    EXPECT_EQ(run.child.stderrText(), "");
  }
}

// Every set-up failure gives its one ERROR line and status, with nothing on stdout; the rate
// and key are checked before the bundle is touched.
TEST(Vst3Run, SetUpFailures) {
  const std::string usage = "ERROR usage: scan <bundle> | run <bundle> <key> <sampleRate>";
  const std::string missing = fixture("Missing.vst3");
  auto id = probe::classId(probe::kEffect);
  std::vector<uint8_t> longer(id.begin(), id.end());
  longer.push_back(7);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string line;
  } cases[] = {
      {{}, 2, usage},
      {{"scan"}, 2, usage},
      {{"list", kProbe}, 2, usage},
      {{"run", kProbe, probeKey(probe::kEffect)}, 2, usage},
      {{"run", missing, probeKey(probe::kEffect), "7999.9"}, 2, "ERROR bad sample rate"},
      {{"run", missing, probeKey(probe::kEffect), "384000.1"}, 2, "ERROR bad sample rate"},
      {{"run", missing, probeKey(probe::kEffect), "fast"}, 2, "ERROR bad sample rate"},
      {{"run", missing, probeKey(probe::kEffect), "nan"}, 2, "ERROR bad sample rate"},
      {{"run", missing, tiralo::pluginhost::base64UrlEncode(id.data(), 15), "48000"},
       2,
       "ERROR bad plugin key"},
      {{"run", missing, tiralo::pluginhost::base64UrlEncode(longer.data(), 17), "48000"},
       2,
       "ERROR bad plugin key"},
      {{"run", missing, probeKey(probe::kEffect) + " ", "48000"}, 2, "ERROR bad plugin key"},
      {{"run", missing, probeKey(probe::kEffect), "48000"},
       4,
       "ERROR load failed: no such bundle: " + missing},
      {{"scan", missing}, 4, "ERROR load failed: no such bundle: " + missing},
      {{"scan", fixture("")},
       4,
       "ERROR load failed: no module binary at " + fixture("") +
           "Contents/x86_64-linux/fixtures.so"},
      {{"run", kProbe, probeKey(probe::kSynth), "48000"}, 4, "ERROR no such effect in the bundle"},
      {{"run", kProbe, probeKey(probe::kControllerClass), "48000"},
       4,
       "ERROR no such effect in the bundle"},
      {{"run", kProbe, probeKey(probe::kMono), "48000"},
       5,
       "ERROR the plugin refused stereo in and out"},
  };
  for (auto& c : cases) {
    HostRun run(c.args);
    auto exit = run.child.waitExit();
    EXPECT_EQ(exit.code, c.code) << c.line;
    EXPECT_EQ(run.child.stderrText(), c.line + "\n");
    EXPECT_EQ(run.child.stdoutSize(), 0u) << c.line;
  }
}

// A file that is no shared object fails with the dynamic loader's own reason.
TEST(Vst3Run, LoaderErrorText) {
  const std::string notElf = std::string(TIRALO_SOURCE_DIR) + "/README.md";
  HostRun run({"scan", notElf});
  EXPECT_EQ(run.child.waitExit().code, 4);
  const std::string text = run.child.stderrText();
  EXPECT_EQ(text.rfind("ERROR load failed: " + notElf, 0), 0u) << text;
  EXPECT_NE(text.find("invalid ELF header"), std::string::npos) << text;
}

// Accepted edges: the top rate, the padded standard-base64 key, an Instrument|Fx class, an
// effect that refuses the arrangement but is already stereo; the READY line carries the
// name and the latency reported after processing was switched on.
TEST(Vst3Run, StartsAtTheEdges) {
  auto id = probe::classId(probe::kEffect);
  struct Case {
    std::vector<std::string> args;
    json ready;
  } cases[] = {
      {{"run", kProbe, probeKey(probe::kEffect), "384000"},
       {{"latencySamples", 0}, {"name", "Probe Effect"}}},
      {{"run", kProbe, tiralo::pluginhost::base64Encode(id.data(), 16), "8000"},
       {{"latencySamples", 0}, {"name", "Probe Effect"}}},
      {{"run", kProbe, probeKey(probe::kInstrumentFx), "48000"},
       {{"latencySamples", 0}, {"name", "Probe InstrFx"}}},
      {{"run", kProbe, probeKey(probe::kStubborn), "44100"},
       {{"latencySamples", 0}, {"name", "Probe Stubborn"}}},
      // A name that is not valid UTF-8 is written as the empty string.
      {{"run", kProbe, probeKey(probe::kOddName), "48000"}, {{"latencySamples", 0}, {"name", ""}}},
      {{"run", kGain, kGainKey, "48000", "surplus"},
       {{"latencySamples", 32}, {"name", "Tiralo Gain"}}},
  };
  for (auto& c : cases) {
    HostRun run(c.args);
    EXPECT_EQ(run.ready(), c.ready) << c.args[2];
    EXPECT_EQ(run.process({0.5f, 0.5f}).size(), 2u);
    EXPECT_EQ(run.finish().code, 0);
  }
}

// The gain at a parameter set through its state scales both channels, block after block, and
// the state survives into a second run of the host.
TEST(Vst3Run, GainAtASetParameterAndStateRoundTrip) {
  std::string saved;
  {
    HostRun run({"run", kGain, kGainKey, "48000"});
    ASSERT_TRUE(run.ready().is_object());
    auto in = ramp(512);
    EXPECT_EQ(run.process(in), in);  // unity by default
    auto state = decodeState(run.getState());
    const std::string half = withGain(state.component, "0.5");
    ASSERT_FALSE(half.empty()) << state.component;
    run.command({{"cmd", "setState"}, {"state", stateText(half, state.controller)}});
    run.getState();  // commands run on the main thread: this answer comes after the restore
    auto out = run.process(in, 5);
    ASSERT_EQ(out.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i) EXPECT_FLOAT_EQ(out[i], in[i] * 0.5f) << i;
    saved = run.getState();
    EXPECT_NE(decodeState(saved).component.find(std::string("gain\0", 5) + "0.5"),
              std::string::npos);
    EXPECT_EQ(run.finish().code, 0);
    EXPECT_EQ(run.child.stderrText().find("WARN"), std::string::npos);
  }
  HostRun second({"run", kGain, kGainKey, "96000"});
  ASSERT_TRUE(second.ready().is_object());
  second.command({{"cmd", "setState"}, {"state", saved}});
  EXPECT_EQ(second.getState(), saved);  // and the restore is done
  auto out = second.process({0.8f, -0.4f});
  EXPECT_EQ(out, (std::vector<float>{0.4f, -0.2f}));
  EXPECT_EQ(second.finish().code, 0);
}

// Three edits of one parameter between two blocks reach the processor as one queue with one
// point at offset 0 holding the last value; the block after sees no queue at all.
TEST(Vst3Audio, EditsBetweenBlocksArriveAsOnePoint) {
  HostRun run({"run", kProbe, probeKey(probe::kEffect), "48000"});
  ASSERT_TRUE(run.ready().is_object());
  run.process(ramp(16));
  run.command({{"cmd", "setState"},
               {"state", stateText(std::string("probe\x01", 6),
                                   "edit 5 0.1 edit 5 0.2 edit 5 0.3 edit 7 0.9")}});
  run.getState();  // the edits are made by the time the answer comes
  auto out = run.process(ramp(16));
  ASSERT_EQ(out.size(), 32u);
  EXPECT_EQ(out[2 * probe::kDiagQueueCount], 2.f);
  EXPECT_EQ(out[2 * probe::kDiagQueue0Id], 5.f);
  EXPECT_EQ(out[2 * probe::kDiagQueue0Points], 1.f);
  EXPECT_EQ(out[2 * probe::kDiagQueue0Offset], 0.f);
  EXPECT_FLOAT_EQ(out[2 * probe::kDiagQueue0Value], 0.3f);
  out = run.process(ramp(16));
  EXPECT_EQ(out[2 * probe::kDiagQueueCount], 0.f);
  EXPECT_EQ(run.finish().code, 0);
}

// Project and continuous time advance by each block's frames, and the context says playing at
// the run's rate.
TEST(Vst3Audio, ProjectTimeIsTheSumOfEarlierBlocks) {
  HostRun run({"run", kProbe, probeKey(probe::kEffect), "44100"});
  ASSERT_TRUE(run.ready().is_object());
  uint32_t before = 0;
  for (uint32_t frames : {16u, 100u, 4096u, 1u, 37u}) {
    auto out = run.process(ramp(frames < 16 ? 16 : frames));
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[2 * probe::kDiagProjectTime], float(before));
    EXPECT_EQ(out[2 * probe::kDiagContinuousTime], float(before));
    EXPECT_EQ(out[2 * probe::kDiagStateFlags], 2.f);
    EXPECT_EQ(out[2 * probe::kDiagSampleRate], 44100.f);
    before += frames < 16 ? 16 : frames;
  }
  EXPECT_EQ(run.finish().code, 0);
}

// Parameter changes the processor reports reach the controller, last point of each queue.
TEST(Vst3Audio, OutputParameterChangesReachTheController) {
  HostRun run({"run", kProbe, probeKey(probe::kEffect), "48000"});
  ASSERT_TRUE(run.ready().is_object());
  run.process(ramp(16, probe::kOutputChangeTrigger));
  auto state = decodeState(run.getState());
  EXPECT_NE(state.controller.find("params=9:0.75; "), std::string::npos) << state.controller;
  EXPECT_EQ(run.finish().code, 0);
}

// A process call that always fails: one "ERROR process -1" line for the whole run, every
// reply equal to its input, the program running on.
TEST(Vst3Audio, FailingProcessReportedOnce) {
  HostRun run({"run", kProbe, probeKey(probe::kFailing), "48000"});
  ASSERT_TRUE(run.ready().is_object());
  for (int i = 0; i < 4; ++i) {
    auto in = ramp(64, float(i));
    EXPECT_EQ(run.process(in, uint32_t(i)), in);
  }
  EXPECT_EQ(run.finish().code, 0);
  auto lines = run.child.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].text, "ERROR process -1");
}

// A host application that stops reading: the next reply fails and the program ends with
// status 0 and no message; end of input in the middle of a payload is the same quiet end.
TEST(Vst3Audio, BrokenOutputAndEndMidFrame) {
  {
    HostRun run({"run", kGain, kGainKey, "48000"});
    ASSERT_TRUE(run.ready().is_object());
    run.child.closeStdout();
    run.send(pcmFrame(ramp(4096)));
    auto exit = run.child.waitExit();
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.code, 0);
    EXPECT_EQ(run.child.lines().size(), 1u);
  }
  {
    HostRun run({"run", kGain, kGainKey, "48000"});
    ASSERT_TRUE(run.ready().is_object());
    auto frame = pcmFrame(ramp(256), 77);
    frame.resize(frame.size() / 2);
    run.send(frame);
    auto exit = run.finish();
    EXPECT_EQ(exit.code, 0);
    EXPECT_EQ(run.child.stdoutSize(), 0u);
    EXPECT_EQ(run.child.lines().size(), 1u);
  }
}

// Each unusable state text gives its own WARN line and leaves the effect as it was.
TEST(Vst3State, RestoreWarnings) {
  HostRun run({"run", kProbe, probeKey(probe::kEffect), "48000"});
  ASSERT_TRUE(run.ready().is_object());
  const std::string before = run.getState();
  const std::string good = stateText("abc", "");
  auto raw = [](const std::vector<uint8_t>& b) {
    return tiralo::pluginhost::base64Encode(b.data(), b.size());
  };
  struct Case {
    std::string text;
    std::string line;
  } cases[] = {
      {"not base64!", "WARN state could not be read; the plugin keeps its own"},
      {good.substr(0, good.size() - 1), "WARN state could not be read; the plugin keeps its own"},
      {raw({'T', 'V', '3', '1', 0, 0, 0, 0}),
       "WARN state could not be read; the plugin keeps its own"},
      {raw({'T', 'V', '3', '2', 0, 0, 0, 0, 0, 0, 0, 0}),
       "WARN state is not a VST3 state from this host"},
      // A component length past the data is a foreign text, not a truncated one.
      {raw({'T', 'V', '3', '1', 9, 0, 0, 0, 1, 2, 3, 4, 0, 0, 0, 0}),
       "WARN state is not a VST3 state from this host"},
      {raw({'T', 'V', '3', '1', 1, 0, 0, 0, 'x', 5, 0, 0, 0, 'a', 'b'}), "WARN state is truncated"},
  };
  size_t expectedLines = 1;
  for (auto& c : cases) {
    run.command({{"cmd", "setState"}, {"state", c.text}});
    ++expectedLines;
    EXPECT_EQ(run.getState(), before) << c.line;
    auto lines = waitForLines(run.child, expectedLines);
    ASSERT_EQ(lines.size(), expectedLines);
    EXPECT_EQ(lines.back().text, c.line);
  }
  // Malformed commands do nothing at all.
  for (const char* cmd : {R"({"cmd":"setState"})", R"({"cmd":"setState","state":5})",
                          R"({"cmd":7})", R"({"cmd":"reboot"})", R"({"state":"AAAA"})"})
    run.send(controlFrame(cmd));
  EXPECT_EQ(run.getState(), before);
  EXPECT_EQ(run.finish().code, 0);
  EXPECT_EQ(run.child.lines().size(), expectedLines);
}

// "TV31",0,0 restores an empty component state and hands it to the controller too, but not the
// controller's own setState; "getState" echoes any number id and answers 0 for others.
TEST(Vst3State, EmptyContainerAndIds) {
  HostRun run({"run", kProbe, probeKey(probe::kEffect), "48000"});
  ASSERT_TRUE(run.ready().is_object());
  run.command({{"cmd", "setState"}, {"state", "VFYzMQAAAAAAAAAA"}});
  auto state = decodeState(run.getState());
  EXPECT_EQ(state.component, "");
  EXPECT_NE(state.controller.find("componentStateSize=0 componentStates=2 controllerStates=0"),
            std::string::npos)
      << state.controller;
  struct Case {
    json id;
    json expected;
  } cases[] = {{7, 7}, {json(), 0}, {"7", 0}, {2.5, 2.5}, {-3, -3}};
  for (auto& c : cases) {
    json cmd = {{"cmd", "getState"}};
    if (!c.id.is_null()) cmd["id"] = c.id;
    run.command(cmd);
    auto e = run.event();
    EXPECT_EQ(e["id"], c.expected) << c.id;
    EXPECT_EQ(e["event"], "state");
  }
  EXPECT_EQ(run.finish().code, 0);
}

// Without a controller the state has an empty controller part, restores without one, and
// "showEditor" does nothing at all.
TEST(Vst3State, EffectWithoutController) {
  HostRun run({"run", kProbe, probeKey(probe::kNoController), "48000"});
  ASSERT_TRUE(run.ready().is_object());
  const std::string text = run.getState();
  auto raw = tiralo::pluginhost::base64Decode(text);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 12u + 6u);
  EXPECT_EQ(decodeState(text).controller, "");
  run.command({{"cmd", "setState"}, {"state", stateText("other", "")}});
  run.command({{"cmd", "showEditor"}});
  EXPECT_EQ(decodeState(run.getState()).component, "other");
  EXPECT_EQ(run.finish().code, 0);
  EXPECT_EQ(run.child.lines().size(), 1u);
}

// With no X server at all, audio runs and "showEditor" answers with a WARN line only.
TEST(Vst3Editor, NoDisplayMeansNoEditorButAudio) {
  for (auto env : {std::vector<std::string>{}, std::vector<std::string>{"DISPLAY=:9999"}}) {
    HostRun run({"run", kProbe, probeKey(probe::kEffect), "48000"}, env, {"DISPLAY"});
    ASSERT_TRUE(run.ready().is_object());
    run.command({{"cmd", "showEditor"}, {"title", "x"}});
    EXPECT_TRUE(run.child.waitForText("WARN the editor window is not available", 5s));
    run.command({{"cmd", "hideEditor"}});
    EXPECT_EQ(run.process({0.5f, 0.5f}).size(), 2u);
    EXPECT_EQ(run.finish().code, 0);
    EXPECT_EQ(run.child.stdoutSize(), 16u + 8u);  // the reply only: no editor events
  }
}
