// ratectl run as the host application runs it: the stand-in build as a child process, a
// scenario per world, exact bytes on standard output and standard error, exit statuses.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "tests/devices/ChildRunner.h"

using tiralo::test::Child;
using tiralo::test::ChildResult;
using tiralo::test::run_child;

namespace {

const std::string kRatectl = std::string(TIRALO_SIM_DIR) + "/ratectl";

// A scenario file in a private temporary directory, removed with the object.
class Scenario {
 public:
  explicit Scenario(const std::string& json) {
    char tmpl[] = "/tmp/ratectl-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/scenario.json";
    std::ofstream(path_) << json;
  }
  ~Scenario() {
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
};

ChildResult run(const Scenario& s, std::vector<std::string> args) {
  args.insert(args.begin(), kRatectl);
  return run_child(args, {{"TIRALO_SIM_SCENARIO", s.path()}});
}

std::string event(const char* reason) {
  return std::string("{\"event\": \"device-changed\", \"reason\": \"") + reason + "\"}";
}

const char kUsage[] =
    "Usage:\n"
    "  ratectl <sample_rate_hz> [device_name]\n"
    "  ratectl volume <0.0-1.0>\n"
    "  ratectl devices\n"
    "  ratectl watch\n";

// Names with every kind of byte the JSON writer must treat, a device without input, one
// whose every property read fails, channel names missing past the first.
const char kListWorld[] = R"({
  "devices": [
    {"id": 10, "uid": "mic-\"10\"", "name": "Desk \"Mic\" \\ A\tB\u0001C\u007f Micr\u00f3fono",
     "input": {"streams": [1, 1], "elementNames": ["Left", "Right \\ R"]}, "nominalRate": 44100},
    {"id": 11, "uid": "usb-out", "name": "USB Speakers",
     "output": {"streams": [2], "elementNames": ["L"]}, "nominalRate": 48000.4},
    {"id": 12, "uid": "broken", "name": "Broken", "input": {"streams": [1]},
     "output": {"streams": [2]}, "nominalRate": 96000}
  ],
  "defaultInput": 10, "defaultOutput": 11,
  "propertyFaults": [
    {"selector": "lnam", "object": 12, "status": "who?"},
    {"selector": "uid ", "object": 12, "status": "who?"},
    {"selector": "nsrt", "object": 12, "status": "who?"},
    {"selector": "slay", "object": 12, "scope": "input", "status": "!siz"},
    {"selector": "lchn", "object": 12, "status": "who?"}
  ]
})";

const char kListExpected[] =
    "[\n"
    "  {\"id\": 10, \"name\": \"Desk \\\"Mic\\\" \\\\ A\\tB\\u0001C\x7f Micr\xc3\xb3"
    "fono\", "
    "\"uid\": \"mic-\\\"10\\\"\", \"inputChannels\": 2, \"outputChannels\": 0, "
    "\"sampleRate\": 44100, \"defaultInput\": true, \"defaultOutput\": false, "
    "\"inputChannelNames\": [\"Left\", \"Right \\\\ R\"], \"outputChannelNames\": []},\n"
    "  {\"id\": 11, \"name\": \"USB Speakers\", \"uid\": \"usb-out\", \"inputChannels\": 0, "
    "\"outputChannels\": 2, \"sampleRate\": 48000, \"defaultInput\": false, "
    "\"defaultOutput\": true, \"inputChannelNames\": [], \"outputChannelNames\": [\"L\", \"\"]},\n"
    "  {\"id\": 12, \"name\": \"\", \"uid\": \"\", \"inputChannels\": 0, \"outputChannels\": 2, "
    "\"sampleRate\": 0, \"defaultInput\": false, \"defaultOutput\": false, "
    "\"inputChannelNames\": [], \"outputChannelNames\": [\"\", \"\"]}\n"
    "]\n";

// Catches usage text drift, usage on the wrong stream, or a zero exit status.
TEST(RatectlProgram, NoArgumentsPrintsUsage) {
  Scenario s(kListWorld);
  ChildResult r = run(s, {});
  EXPECT_EQ(r.out, kUsage);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitCode, 1);
}

// Catches any byte of the device document going wrong: escaping, key order, spacing,
// channel names, the rate's decimals, default flags, unreadable fields falling back.
TEST(RatectlProgram, DevicesDocumentExact) {
  Scenario s(kListWorld);
  for (const char* job : {"devices", "list"}) {
    ChildResult r = run(s, {job, "ignored", "arguments"});
    EXPECT_EQ(r.out, kListExpected) << job;
    EXPECT_EQ(r.err, "") << job;
    EXPECT_EQ(r.exitCode, 0) << job;
  }
}

// Catches a missing document, a wrong exit status or a crash when there is nothing to list
// or the list cannot be read; unreadable defaults leave every flag false.
TEST(RatectlProgram, DevicesEdgeWorlds) {
  struct {
    const char* world;
    const char* out;
    int exitCode;
  } cases[] = {
      {R"({"devices": []})", "[\n]\n", 0},
      {R"({"devices": [{"id": 5, "name": "A", "output": {"streams": [1]}}],
           "propertyFaults": [{"selector": "dev#", "object": 1, "status": "!siz"}]})",
       "[]\n", 1},
      {R"({"devices": [{"id": 5, "uid": "a", "name": "A", "nominalRate": 44100}],
           "defaultInput": 5, "defaultOutput": 5,
           "propertyFaults": [{"selector": "dIn ", "object": 1, "status": "what"},
                              {"selector": "dOut", "object": 1, "status": "what"}]})",
       "[\n  {\"id\": 5, \"name\": \"A\", \"uid\": \"a\", \"inputChannels\": 0, "
       "\"outputChannels\": 0, \"sampleRate\": 44100, \"defaultInput\": false, "
       "\"defaultOutput\": false, \"inputChannelNames\": [], \"outputChannelNames\": []}\n]\n",
       0},
  };
  for (auto& c : cases) {
    Scenario s(c.world);
    ChildResult r = run(s, {"devices"});
    EXPECT_EQ(r.out, c.out) << c.world;
    EXPECT_EQ(r.err, "") << c.world;
    EXPECT_EQ(r.exitCode, c.exitCode) << c.world;
  }
}

// Catches names, UIDs and channel names not cut to their buffers, or cut inside a UTF-8
// sequence (the document would no longer be valid UTF-8).
TEST(RatectlProgram, LongTextCutOnCharacterBoundary) {
  std::string name = std::string(254, 'a') + "\u00e9";  // 256 bytes as UTF-8
  std::string uid(300, 'u');
  std::string channel = std::string(126, 'b') + "\u00e9tc";  // 130 bytes as UTF-8
  Scenario s(R"({"devices": [{"id": 7, "name": ")" + name + R"(", "uid": ")" + uid +
             R"(", "input": {"streams": [1], "elementNames": [")" + channel + R"("]}}]})");
  ChildResult r = run(s, {"devices"});
  EXPECT_EQ(r.out, "[\n  {\"id\": 7, \"name\": \"" + std::string(254, 'a') + "\", \"uid\": \"" +
                       std::string(255, 'u') +
                       "\", \"inputChannels\": 1, \"outputChannels\": 0, \"sampleRate\": 48000, "
                       "\"defaultInput\": false, \"defaultOutput\": false, "
                       "\"inputChannelNames\": [\"" +
                       std::string(126, 'b') + "\"], \"outputChannelNames\": []}\n]\n");
  EXPECT_EQ(r.exitCode, 0);
}

// 20 is the default input and output at once; 22 accepts only 16000 and 48000.
const char kRateWorld[] = R"({
  "devices": [
    {"id": 20, "name": "Studio USB Interface", "input": {"streams": [2]},
     "output": {"streams": [2]}, "nominalRate": 48000},
    {"id": 21, "name": "Built-in Output", "output": {"streams": [2]}, "nominalRate": 44100},
    {"id": 22, "name": "usb headset", "input": {"streams": [1]}, "output": {"streams": [2]},
     "nominalRate": 16000, "rates": [16000, 48000]},
    {"id": 23, "name": "Line In", "input": {"streams": [2]}, "nominalRate": 48000}
  ],
  "defaultInput": 20, "defaultOutput": 20
})";

struct RunCase {
  std::vector<std::string> args;
  const char* out;
  const char* err;
  int exitCode;
};

void expect_cases(const Scenario& s, const std::vector<RunCase>& cases) {
  for (const auto& c : cases) {
    std::string label;
    for (auto& a : c.args) label += "'" + a + "' ";
    ChildResult r = run(s, c.args);
    EXPECT_EQ(r.out, c.out) << label;
    EXPECT_EQ(r.err, c.err) << label;
    EXPECT_EQ(r.exitCode, c.exitCode) << label;
  }
}

// Catches wrong targets (defaults, name match), a shared default set twice, a refused
// change printed or counted, lenient number reading, refusals of non-positive rates.
TEST(RatectlProgram, SetSampleRate) {
  Scenario s(kRateWorld);
  expect_cases(
      s,
      {
          {{"44100"}, "Set 'Studio USB Interface' (ID 20) from 48000 Hz to 44100 Hz\n", "", 0},
          {{"44100", ""}, "Set 'Studio USB Interface' (ID 20) from 48000 Hz to 44100 Hz\n", "", 0},
          {{"44100abc"}, "Set 'Studio USB Interface' (ID 20) from 48000 Hz to 44100 Hz\n", "", 0},
          {{" 88200.0", "ignored", "extra"}, "", "", 1},  // no device called "ignored"
          {{"44100", "usb"},
           "Set 'Studio USB Interface' (ID 20) from 48000 Hz to 44100 Hz\n",
           "",
           0},
          {{"48000", "USB"},
           "Set 'Studio USB Interface' (ID 20) from 48000 Hz to 48000 Hz\n"
           "Set 'usb headset' (ID 22) from 16000 Hz to 48000 Hz\n",
           "",
           0},
          {{"44100", "HeadSet"}, "", "", 1},  // the only match refuses: silent
          {{"44100", "firewire"}, "", "", 1},
          {{"0"}, "", "Refusing to set a non-positive sample rate (0 Hz).\n", 1},
          {{"-48000"}, "", "Refusing to set a non-positive sample rate (-48000 Hz).\n", 1},
          {{"-48000", "usb"}, "", "Refusing to set a non-positive sample rate (-48000 Hz).\n", 1},
          {{"abc"}, "", "Refusing to set a non-positive sample rate (0 Hz).\n", 1},
          {{"volume"}, "", "Refusing to set a non-positive sample rate (0 Hz).\n", 1},
          {{"nan"}, "", "Refusing to set a non-positive sample rate (nan Hz).\n", 1},
          {{"250000"}, "", "", 1},  // beyond what the device accepts
      });
}

// Catches defaults on two devices not both set in device-list order, unreadable rates or
// lists not handled, a refused change counted, a device name that splits the Set line.
TEST(RatectlProgram, SetSampleRateSeparateDefaults) {
  Scenario split(R"({
    "devices": [
      {"id": 21, "name": "Built-in Output", "output": {"streams": [2]}, "nominalRate": 44100},
      {"id": 23, "name": "Line In", "input": {"streams": [2]}, "nominalRate": 48000},
      {"id": 24, "name": "Other", "input": {"streams": [2]}, "nominalRate": 48000}
    ],
    "defaultInput": 23, "defaultOutput": 21,
    "propertyFaults": [{"selector": "nsrt", "object": 23, "op": "get", "status": "who?"}]
  })");
  expect_cases(split, {{{"96000"},
                        "Set 'Built-in Output' (ID 21) from 44100 Hz to 96000 Hz\n"
                        "Set 'Line In' (ID 23) from 0 Hz to 96000 Hz\n",
                        "",
                        0}});
  Scenario noList(R"({
    "devices": [{"id": 21, "name": "Built-in Output", "output": {"streams": [2]}}],
    "defaultOutput": 21,
    "propertyFaults": [{"selector": "dev#", "object": 1, "status": "!siz"}]
  })");
  expect_cases(noList, {{{"44100"}, "", "", 1}, {{"44100", "built"}, "", "", 1}});
  Scenario refused(R"({
    "devices": [{"id": 21, "name": "Built-in Output", "output": {"streams": [2]}}],
    "defaultOutput": 21,
    "propertyFaults": [{"selector": "nsrt", "object": 21, "op": "set", "status": "nope"}]
  })");
  expect_cases(refused, {{{"44100"}, "", "", 1}});
  // A line break in a device name must not split the Set line in two.
  Scenario lineBreak(R"({
    "devices": [{"id": 25, "name": "Two\nLines\r", "output": {"streams": [2]}}],
    "defaultOutput": 25
  })");
  expect_cases(lineBreak,
               {{{"44100"}, "Set 'Two Lines ' (ID 25) from 48000 Hz to 44100 Hz\n", "", 0}});
}

// Catches clamping done in double precision or not at all, wrong rounding in the line,
// the main-element failure not falling back, a status other than the last attempt's.
TEST(RatectlProgram, SetInputVolume) {
  Scenario s(R"({
    "devices": [{"id": 30, "name": "Mic", "input": {"streams": [2]}}],
    "defaultInput": 30
  })");
  expect_cases(
      s, {
             {{"volume", "0.5"}, "Set input device 30 volume to 0.50 (status: 0)\n", "", 0},
             {{"volume", "1.7"}, "Set input device 30 volume to 1.00 (status: 0)\n", "", 0},
             {{"volume", "-3"}, "Set input device 30 volume to 0.00 (status: 0)\n", "", 0},
             {{"volume", "abc"}, "Set input device 30 volume to 0.00 (status: 0)\n", "", 0},
             {{"volume", "nan"}, "Set input device 30 volume to 0.00 (status: 0)\n", "", 0},
             {{"volume", "1e40"}, "Set input device 30 volume to 1.00 (status: 0)\n", "", 0},
             // 0.755 as a float is 0.75499999...
             {{"volume", "0.755"}, "Set input device 30 volume to 0.75 (status: 0)\n", "", 0},
             {{"volume", "0.25", "x"}, "Set input device 30 volume to 0.25 (status: 0)\n", "", 0},
         });
  Scenario perChannel(R"({
    "devices": [{"id": 31, "name": "Mic", "input": {"streams": [2]}}],
    "defaultInput": 31,
    "propertyFaults": [{"selector": "volm", "object": 31, "op": "set", "scope": "input",
                        "element": 0, "status": "who?"}]
  })");
  expect_cases(perChannel,
               {{{"volume", "0.3"}, "Set input device 31 volume to 0.30 (status: 0)\n", "", 0}});
  Scenario neither(R"({
    "devices": [{"id": 32, "name": "Mic", "input": {"streams": [2]}}],
    "defaultInput": 32,
    "propertyFaults": [
      {"selector": "volm", "object": 32, "op": "set", "element": 0, "status": "who?"},
      {"selector": "volm", "object": 32, "op": "set", "element": 1, "status": -50}]
  })");
  expect_cases(neither,
               {{{"volume", "0.3"}, "Set input device 32 volume to 0.30 (status: -50)\n", "", 1}});
  Scenario noDefault(R"({
    "devices": [{"id": 33, "name": "Mic", "input": {"streams": [2]}}],
    "defaultInput": 33,
    "propertyFaults": [{"selector": "dIn ", "object": 1, "status": "what"}]
  })");
  expect_cases(noDefault, {{{"volume", "0.3"}, "", "", 1}});
}

// Devices 40 and 41 at start; 42 is plugged in later, changes, becomes the default input.
const char kWatchWorld[] = R"({
  "devices": [
    {"id": 40, "name": "Mic", "input": {"streams": [2]}, "nominalRate": 48000},
    {"id": 41, "name": "Speakers", "output": {"streams": [2]}, "nominalRate": 48000}
  ],
  "defaultInput": 40, "defaultOutput": 41,
  "events": [
    {"atMs": 700, "kind": "setNominalRate", "device": 40, "rate": 44100},
    {"atMs": 1000, "kind": "addDevice",
     "device": {"id": 42, "name": "Hotplug USB", "input": {"streams": [1]}, "nominalRate": 48000}},
    {"atMs": 1300, "kind": "setNominalRate", "device": 42, "rate": 96000},
    {"atMs": 1600, "kind": "setStreams", "device": 42, "scope": "input", "streams": [2]},
    {"atMs": 1900, "kind": "setStreams", "device": 42, "scope": "output", "streams": [2]},
    {"atMs": 2200, "kind": "setDefaultInput", "device": 42},
    {"atMs": 2500, "kind": "setDefaultOutput", "device": 42}
  ]
})";

// Catches a missing ready line, listeners not moved to a plugged-in device, events lost or
// misnamed, lines left in a buffer, SIGTERM not ending the watch with status 0.
TEST(RatectlProgram, WatchReportsChangesAndEndsOnSigterm) {
  Scenario s(kWatchWorld);
  Child c({kRatectl, "watch"}, {{"TIRALO_SIM_SCENARIO", s.path()}});
  std::string line;
  ASSERT_TRUE(c.readLine(line, 5000));
  EXPECT_EQ(line, "{\"status\": \"watching\"}");
  for (const char* reason :
       {"rate", "devices", "rate", "channels", "channels", "default", "default"}) {
    ASSERT_TRUE(c.readLine(line, 5000)) << "waiting for " << reason;
    EXPECT_EQ(line, event(reason));
  }
  c.signal(SIGTERM);
  ChildResult r = c.finish();
  EXPECT_EQ(c.unreadOutput(), "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.termSignal, 0);
  EXPECT_EQ(r.exitCode, 0);
}

// Catches an unplugged device keeping stale listeners (events for it) and SIGINT not
// handled like SIGTERM.
TEST(RatectlProgram, WatchUnplugAndSigint) {
  Scenario s(R"({
    "devices": [
      {"id": 40, "name": "Mic", "input": {"streams": [2]}},
      {"id": 41, "name": "Speakers", "output": {"streams": [2]}}
    ],
    "defaultInput": 40, "defaultOutput": 41,
    "events": [
      {"atMs": 700, "kind": "removeDevice", "device": 40},
      {"atMs": 1000, "kind": "setNominalRate", "device": 41, "rate": 44100}
    ]
  })");
  Child c({kRatectl, "watch"}, {{"TIRALO_SIM_SCENARIO", s.path()}});
  std::string line;
  ASSERT_TRUE(c.readLine(line, 5000));
  EXPECT_EQ(line, "{\"status\": \"watching\"}");
  // The default input moves away from the removed device: both lines, in either order.
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.readLine(line, 5000));
    got.push_back(line);
  }
  std::sort(got.begin(), got.begin() + 2);
  EXPECT_EQ(got, (std::vector<std::string>{event("default"), event("devices"), event("rate")}));
  c.signal(SIGINT);
  ChildResult r = c.finish();
  EXPECT_EQ(c.unreadOutput(), "");
  EXPECT_EQ(r.exitCode, 0);
}

// Catches a watch that ignores an early signal or one that prints past a closed reader
// instead of ending at the write, as SIGPIPE at its default does.
TEST(RatectlProgram, WatchSignalAndClosedOutput) {
  Scenario quiet(R"({"devices": [{"id": 40, "name": "Mic", "input": {"streams": [2]}}]})");
  {
    Child c({kRatectl, "watch"}, {{"TIRALO_SIM_SCENARIO", quiet.path()}});
    std::string line;
    ASSERT_TRUE(c.readLine(line, 5000));
    c.signal(SIGTERM);
    ChildResult r = c.finish();
    EXPECT_EQ(r.out, "{\"status\": \"watching\"}\n");
    EXPECT_EQ(r.exitCode, 0);
  }
  Scenario busy(R"({
    "devices": [{"id": 40, "name": "Mic", "input": {"streams": [2]}}],
    "events": [{"atMs": 800, "kind": "setNominalRate", "device": 40, "rate": 44100}]
  })");
  Child c({kRatectl, "watch"}, {{"TIRALO_SIM_SCENARIO", busy.path()}});
  std::string line;
  ASSERT_TRUE(c.readLine(line, 5000));
  c.closeOutput();
  ChildResult r = c.finish(10000);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.termSignal, SIGPIPE);
}

// Catches a watch that runs on forever writing into a closed pipe when its parent handed it
// SIGPIPE ignored: the failed write ends it like a closed output ends every helper.
TEST(RatectlProgram, WatchEndsOnFailedWriteWithSigpipeIgnored) {
  Scenario busy(R"({
    "devices": [{"id": 40, "name": "Mic", "input": {"streams": [2]}}],
    "events": [{"atMs": 800, "kind": "setNominalRate", "device": 40, "rate": 44100}]
  })");
  Child c({kRatectl, "watch"}, {{"TIRALO_SIM_SCENARIO", busy.path()}}, true);
  std::string line;
  ASSERT_TRUE(c.readLine(line, 5000));
  c.closeOutput();
  ChildResult r = c.finish(10000);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.termSignal, 0);
  EXPECT_EQ(r.exitCode, 0);
}

}  // namespace
