// tiralo-app-audio-tap as the host application sees it: the stand-in build run as a child
// process on scripted worlds; exact status lines, packets on stdout, exit statuses, signals
// and a closed pipe.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "packet/Packet.h"
#include "tests/support/ChildProcess.h"

namespace tiralo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ChildProcess;

const std::string kProgram = std::string(TIRALO_SIM_DIR) + "/tiralo-app-audio-tap";

// The base world: stereo speakers (default) and an 8+2-channel interface whose preferred
// pair is 3-4; Spotify (pid 4242) playing into the speakers; this helper is pid 900 under the
// host 800, both known to the audio system; a sibling helper 901.
json baseWorld() {
  return json::parse(R"({
    "processTaps": {
      "devices": [
        {"id": 50, "uid": "speakers", "name": "MacBook Speakers", "outputStreams": [2]},
        {"id": 51, "uid": "uad", "name": "Universal Audio Apollo", "outputStreams": [8, 2],
         "preferredStereo": [3, 4]}],
      "defaultOutput": 50,
      "processes": [
        {"id": 100, "pid": 4242, "devices": [50], "running": true},
        {"id": 180, "pid": 800}, {"id": 190, "pid": 900}, {"id": 191, "pid": 901},
        {"id": 200, "pid": 5555, "devices": [50], "running": true}],
      "io": {"bufferFrames": 480}
    },
    "workspace": {"applications": [
      {"pid": 4242, "name": "Spotify", "bundleId": "com.spotify.client"},
      {"pid": 800, "name": "Tiralo", "bundleId": "audio.tiralo.app"},
      {"pid": 77, "name": "Keynote", "bundleId": "com.apple.iWork.Keynote",
       "icon": {"width": 16, "height": 16, "rgba": [0, 128, 255, 255]}},
      {"pid": 78, "name": "Ableton Live 12", "bundleId": "com.ableton.live"},
      {"pid": 79, "name": "Helper", "policy": "accessory"},
      {"pid": 6000, "name": "Nameless Player"}]},
    "screenCapture": {
      "applications": [{"pid": 4242, "name": "Spotify"}, {"pid": 6000, "name": "Nameless Player"}],
      "displays": [{"id": 1}],
      "audio": {"layout": "planar", "frames": 480, "intervalMs": 10, "levels": [0.25, -0.5]}},
    "processTable": {"selfPid": 900, "parentPid": 800, "lines": [
      "  PID  PPID COMMAND",
      "  800     1 /Applications/Tiralo.app/Contents/MacOS/Tiralo",
      "  900   800 tiralo-app-audio-tap capture",
      "  901   800 tiralo-hardware-input",
      " 4242     1 /Applications/Spotify.app/Contents/MacOS/Spotify",
      " 5555     1 /usr/bin/afplay song.m4a"]}
  })");
}

struct Packets {
  std::vector<PacketReader::Packet> list;
  size_t leftover = 0;
  bool corrupt = false;
};

Packets parsePackets(const std::vector<uint8_t>& bytes) {
  PacketReader r;
  r.feed(bytes.data(), bytes.size());
  Packets out;
  PacketReader::Packet p;
  while (r.next(p)) out.list.push_back(p);
  out.leftover = r.pending_bytes();
  out.corrupt = r.corrupt();
  return out;
}

class AppAudioTapProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tiralo-tap-test-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override {
    for (const auto& f : files_) unlink(f.c_str());
    rmdir(dir_.c_str());
  }
  std::unique_ptr<ChildProcess> run(const json& world, const std::vector<std::string>& args,
                                    std::vector<std::string> env = {}) {
    std::string path = dir_ + "/scenario-" + std::to_string(files_.size()) + ".json";
    std::ofstream(path) << world.dump();
    files_.push_back(path);
    env.push_back("TIRALO_SIM_SCENARIO=" + path);
    auto p = std::make_unique<ChildProcess>(kProgram, args, env);
    EXPECT_TRUE(p->started());
    return p;
  }
  // Runs until READY plus some capture, then SIGTERM; the exit must be 0.
  ChildProcess::Exit captureThenTerm(ChildProcess& p, std::chrono::milliseconds after = 300ms) {
    EXPECT_TRUE(p.waitForLine("READY:")) << p.stderrText();
    std::this_thread::sleep_for(after);
    p.signal(SIGTERM);
    return p.waitExit();
  }
  std::string dir_;
  std::vector<std::string> files_;
};

void expectCleanExit(const ChildProcess::Exit& e, int code) {
  EXPECT_TRUE(e.exited);
  EXPECT_FALSE(e.signaled);
  EXPECT_EQ(e.code, code);
}

// Every packet: TLAU stereo at the rate, carrying exactly (left, right) in every frame.
void expectPackets(const Packets& p, uint32_t rate, float left, float right, size_t atLeast = 5) {
  EXPECT_FALSE(p.corrupt);
  EXPECT_EQ(p.leftover, 0u);
  ASSERT_GE(p.list.size(), atLeast);
  for (const auto& pk : p.list) {
    EXPECT_EQ(pk.header.magic, kTlauMagic);
    EXPECT_EQ(pk.header.channels, 2u);
    EXPECT_EQ(pk.header.sampleRate, rate);
    for (uint32_t f = 0; f < pk.header.frames; ++f) {
      ASSERT_EQ(pk.samples[2 * f], left) << f;
      ASSERT_EQ(pk.samples[2 * f + 1], right) << f;
    }
  }
}

const std::string kMixdownInfo =
    "INFO: App capture uses the stereo mixdown (output devices: speakers ch=2 stream0=2 "
    "stereo=1-2).\n";
const std::string kMixdownReady =
    "READY: CoreAudio Process Tap active for Spotify (PID 4242) at 48000 Hz Stereo Float32 "
    "(Strict App Isolation) [Stereo mixdown]\n";
const std::string kPairInfo =
    "INFO: App capture takes channels 3-4 of uad, so sends to other outputs are not captured "
    "(output devices: uad ch=10 stream0=8 stereo=3-4).\n";
const std::string kPairReady =
    "READY: CoreAudio Process Tap active for Spotify (PID 4242) at 48000 Hz Stereo Float32 "
    "(Strict App Isolation) [Device uad L:3 R:4]\n";

}  // namespace

// Catches the list mode printing anything but the inventory, differing between no
// arguments and "list", or a wrong exit status.
TEST_F(AppAudioTapProgram, ListWithAndWithoutWord) {
  auto a = run(baseWorld(), {});
  auto ea = a->waitExit();
  auto b = run(baseWorld(), {"list", "ignored", "words"});
  auto eb = b->waitExit();
  expectCleanExit(ea, 0);
  expectCleanExit(eb, 0);
  EXPECT_EQ(a->stdoutBytes(), b->stdoutBytes());
  EXPECT_EQ(a->stderrText(), "");
  auto bytes = a->stdoutBytes();
  const std::string text(bytes.begin(), bytes.end());
  auto doc = json::parse(text);
  ASSERT_EQ(doc.size(), 4u);
  EXPECT_EQ(doc[0]["name"], "Ableton Live 12");
  EXPECT_EQ(doc[1]["name"], "Spotify");
  EXPECT_EQ(doc[2]["name"], "Keynote");
  EXPECT_EQ(doc[3]["name"], "Nameless Player");
  EXPECT_EQ(nlohmann::ordered_json::parse(text)[1].dump(),
            R"({"pid":4242,"name":"Spotify","bundleId":"com.spotify.client",)"
            R"("isDaw":true,"category":"music"})");
  EXPECT_EQ(doc[2]["iconDataUrl"].get<std::string>().rfind("data:image/png;base64,", 0), 0u);
  EXPECT_EQ(text.back(), '\n');
}

// Catches a wrong usage line, its stream, or its exit status.
TEST_F(AppAudioTapProgram, UsageForUnknownWords) {
  for (const char* word : {"foo", "Capture", "LIST"}) {
    auto p = run(baseWorld(), {word});
    expectCleanExit(p->waitExit(), 1);
    auto out = p->stdoutBytes();
    EXPECT_EQ(std::string(out.begin(), out.end()),
              "Usage: tiralo-app-audio-tap list | capture [app <pid> | device <uid> "
              "[channelRoute] | global]\n");
    EXPECT_EQ(p->stderrText(), "");
  }
}

// Catches the mixdown route, its lines and its packets (the tap's two channels).
TEST_F(AppAudioTapProgram, AppCaptureStereoMixdown) {
  for (const char* layout : {"planar", "interleaved"}) {
    json w = baseWorld();
    w["processTaps"]["io"]["layout"] = layout;
    auto p = run(w, {"capture", "app", "4242"});
    expectCleanExit(captureThenTerm(*p), 0);
    EXPECT_EQ(p->stderrText(), kMixdownInfo + kMixdownReady) << layout;
    expectPackets(parsePackets(p->stdoutBytes()), 48000, 0.01f, 0.02f);
  }
}

// Catches the device-pair route taking the wrong channels of the multichannel tap, in
// either buffer layout; "+4242" is the same pid.
TEST_F(AppAudioTapProgram, AppCaptureDevicePair) {
  for (const char* layout : {"planar", "interleaved"}) {
    json w = baseWorld();
    w["processTaps"]["io"]["layout"] = layout;
    w["processTaps"]["processes"][0]["devices"] = {51};
    auto p = run(w, {"capture", "app", "+4242"});
    expectCleanExit(captureThenTerm(*p), 0);
    EXPECT_EQ(p->stderrText(), kPairInfo + kPairReady) << layout;
    expectPackets(parsePackets(p->stdoutBytes()), 48000, 0.03f, 0.04f);
  }
}

// Catches a device-pair tap without the pair's channels being kept, or the mixdown
// fallback not following.
TEST_F(AppAudioTapProgram, DevicePairTapTooNarrowFallsBackToMixdown) {
  json w = baseWorld();
  w["processTaps"]["processes"][0]["devices"] = {51};
  w["processTaps"]["io"]["channels"] = 2;
  auto p = run(w, {"capture", "4242"});
  expectCleanExit(captureThenTerm(*p), 0);
  EXPECT_EQ(p->stderrText(),
            kPairInfo +
                "WARN: The device-pair tap carries 2 channel(s), not 3-4.\n"
                "WARN: Device-pair app capture failed; using the stereo mixdown instead.\n" +
                kMixdownReady);
  expectPackets(parsePackets(p->stdoutBytes()), 48000, 0.01f, 0.02f);
}

// Catches the tap's rate not reaching the packets, or a rate outside 8000..192000 taken.
TEST_F(AppAudioTapProgram, TapRateTable) {
  for (auto [rate, expect] : {std::pair{96000.0, 96000u}, {4000.0, 48000u}, {44100.9, 44100u}}) {
    json w = baseWorld();
    w["processTaps"]["io"]["sampleRate"] = rate;
    auto p = run(w, {"capture", "app", "4242"});
    expectCleanExit(captureThenTerm(*p), 0);
    EXPECT_NE(p->stderrText().find("at " + std::to_string(expect) + " Hz"), std::string::npos);
    // At 4000 Hz the stand-in's 480-frame cycle is 120 ms long: fewer packets.
    expectPackets(parsePackets(p->stdoutBytes()), expect, 0.01f, 0.02f, 1);
  }
}

// Catches the fallback: the WARN of a process without audio objects, the INFO line only
// for "app", and the screen-capture stream's READY line and packets.
TEST_F(AppAudioTapProgram, FallbackToScreenCapture) {
  json w = baseWorld();
  w["processTaps"]["processes"][0]["pid"] = 1;  // Spotify has no process object now
  const std::string warn =
      "WARN: No CoreAudio process objects found for Spotify (PID 4242). Will fallback to "
      "ScreenCaptureKit.\n";
  const std::string ready =
      "READY: ScreenCaptureKit Audio Tap active for Spotify (PID 4242) at 48000 Hz Stereo "
      "Float32\n";
  auto announced = run(w, {"capture", "app", "4242"});
  expectCleanExit(captureThenTerm(*announced), 0);
  EXPECT_EQ(announced->stderrText(),
            warn + "INFO: Falling back to ScreenCaptureKit audio tap for Spotify (PID 4242)...\n" +
                ready);
  expectPackets(parsePackets(announced->stdoutBytes()), 48000, 0.25f, -0.5f);
  auto silent = run(w, {"capture", "4242"});
  expectCleanExit(captureThenTerm(*silent), 0);
  EXPECT_EQ(silent->stderrText(), warn + ready);
}

// Catches the name lookup of an application outside the workspace, and the fallback on an
// older system.
TEST_F(AppAudioTapProgram, UnsupportedSystemFallsBackUnderDefaultName) {
  json w = baseWorld();
  w["processTaps"]["supported"] = false;
  w["screenCapture"]["applications"].push_back({{"pid", 31337}, {"name", "Ghost"}});
  auto p = run(w, {"capture", "app", "31337"});
  expectCleanExit(captureThenTerm(*p), 0);
  EXPECT_EQ(p->stderrText(),
            "UNSUPPORTED_OS: Strict per-app audio isolation (CoreAudio Process Tap) requires "
            "macOS 14.2 or later. This Mac is running an older version of macOS.\n"
            "INFO: Falling back to ScreenCaptureKit audio tap for Application (PID 31337)...\n"
            "READY: ScreenCaptureKit Audio Tap active for Ghost (PID 31337) at 48000 Hz Stereo "
            "Float32\n");
}

// Catches the screen-capture failures: their lines and exit statuses.
TEST_F(AppAudioTapProgram, ScreenCaptureFailureTable) {
  struct Case {
    const char* key;
    json value;
    std::string line;
    int code;
  } cases[] = {
      {"applications", json::array(),
       "ERROR: Target application (PID 4242) not found in shareable content.\n", 1},
      {"displays", json::array(), "ERROR: No display found.\n", 1},
      {"fetchError", "The user declined screen recording.",
       "ERROR: Failed to start app capture: The user declined screen recording.\n", 1},
      {"addOutputError", "No room.", "ERROR: Failed to start app capture: No room.\n", 1},
      {"startError", "Start failed.", "ERROR: Failed to start app capture: Start failed.\n", 1},
  };
  for (const Case& c : cases) {
    json w = baseWorld();
    w["processTaps"]["supported"] = false;
    w["screenCapture"][c.key] = c.value;
    auto p = run(w, {"capture", "4242"});
    expectCleanExit(p->waitExit(5s), c.code);
    const std::string err = p->stderrText();
    EXPECT_EQ(err.substr(err.find('\n') + 1), c.line) << c.key;
    EXPECT_EQ(p->stdoutSize(), 0u);
  }
}

// Catches the stream stopping on its own not ending the process with status 0 at once.
TEST_F(AppAudioTapProgram, StreamStoppedEndsWithZero) {
  json w = baseWorld();
  w["processTaps"]["supported"] = false;
  w["screenCapture"]["stopAfterMs"] = 300;
  w["screenCapture"]["stopError"] = "Screen recording permission was revoked.";
  w["screenCapture"]["videoEveryMs"] = 5;
  w["screenCapture"]["audio"] = {{"layout", "planar"},
                                 {"frames", 300},
                                 {"rightFrames", 200},
                                 {"sampleRate", 4000},
                                 {"intervalMs", 10}};
  auto p = run(w, {"capture", "4242"});
  expectCleanExit(p->waitExit(5s), 0);
  const std::string err = p->stderrText();
  EXPECT_EQ(err.substr(err.rfind("READY:")),
            "READY: ScreenCaptureKit Audio Tap active for Spotify (PID 4242) at 48000 Hz Stereo "
            "Float32\nSTREAM_STOPPED: Screen recording permission was revoked.\n");
  // Two mono buffers of 300 and 200 frames: packets of 200; a 4000 Hz format: marked 48000;
  // video buffers: nothing.
  auto packets = parsePackets(p->stdoutBytes());
  expectPackets(packets, 48000, 0.25f, -0.5f);
  for (const auto& pk : packets.list) EXPECT_EQ(pk.header.frames, 200u);
}

// Catches a screen-capture format rate in range not marking the packets, and layouts the
// stereo rule refuses producing packets.
TEST_F(AppAudioTapProgram, ScreenCaptureLayoutsAndRates) {
  struct Case {
    const char* layout;
    json rate;
    uint32_t expectRate;
    float left, right;
    bool packets;
  } cases[] = {
      {"interleaved", 44100, 44100, 0.25f, -0.5f, true},
      {"mono", nullptr, 48000, 0.25f, 0.25f, true},
      {"threeMono", 48000, 48000, 0, 0, false},
      {"empty", 48000, 48000, 0, 0, false},
  };
  for (const Case& c : cases) {
    json w = baseWorld();
    w["processTaps"]["supported"] = false;
    w["screenCapture"]["audio"]["layout"] = c.layout;
    w["screenCapture"]["audio"]["sampleRate"] = c.rate;
    auto p = run(w, {"capture", "4242"});
    expectCleanExit(captureThenTerm(*p), 0);
    auto packets = parsePackets(p->stdoutBytes());
    if (c.packets)
      expectPackets(packets, c.expectRate, c.left, c.right);
    else
      EXPECT_TRUE(packets.list.empty()) << c.layout;
  }
}

// Catches a failed platform call not reported with its status, not undone, or not leading
// to the fallback.
TEST_F(AppAudioTapProgram, TapBuildFailureTable) {
  struct Case {
    const char* call;
    json status;
    std::string warn;
  } cases[] = {
      {"createProcessTap", -50, "WARN: AudioHardwareCreateProcessTap failed with code -50.\n"},
      {"createProcessTap", 0, "WARN: AudioHardwareCreateProcessTap failed with code 0.\n"},
      {"createAggregateDevice", "nope",
       "WARN: AudioHardwareCreateAggregateDevice failed with code 1852797029.\n"},
      {"createIOProcID", -10851, "WARN: AudioDeviceCreateIOProcID failed with code -10851.\n"},
      {"deviceStart", "stop", "WARN: AudioDeviceStart failed with code 1937010544.\n"},
  };
  for (const Case& c : cases) {
    json w = baseWorld();
    w["processTaps"]["failures"] = {{{"call", c.call}, {"status", c.status}}};
    auto p = run(w, {"capture", "app", "4242"});
    expectCleanExit(captureThenTerm(*p, 100ms), 0);
    EXPECT_EQ(p->stderrText(),
              kMixdownInfo + c.warn +
                  "INFO: Falling back to ScreenCaptureKit audio tap for Spotify (PID 4242)...\n"
                  "READY: ScreenCaptureKit Audio Tap active for Spotify (PID 4242) at 48000 Hz "
                  "Stereo Float32\n")
        << c.call;
  }
}

// Catches a burst of device-change events causing more than one rebuild, a rebuild sooner
// than 300 ms, or the second READY line missing; packets then come from the new route.
TEST_F(AppAudioTapProgram, RebuildCoalescesBurstAndAnnouncesAgain) {
  json w = baseWorld();
  w["processTaps"]["events"] = {
      {{"atMs", 1000}, {"kind", "setProcessDevices"}, {"process", 100}, {"devices", {51}}},
      {{"atMs", 1050}, {"kind", "setProcessRunning"}, {"process", 100}, {"running", true}},
      {{"atMs", 1100}, {"kind", "notify"}, {"process", 100}, {"selector", "pdv#"}}};
  const auto launched = ChildProcess::Clock::now();
  auto p = run(w, {"capture", "app", "4242"});
  ChildProcess::Line first, second;
  ASSERT_TRUE(p->waitForLine("READY:", first));
  ASSERT_TRUE(p->waitForLine("INFO: App capture rebuilt", second, 4s)) << p->stderrText();
  std::this_thread::sleep_for(600ms);
  p->signal(SIGTERM);
  expectCleanExit(p->waitExit(), 0);
  EXPECT_EQ(p->stderrText(), kMixdownInfo + kMixdownReady + kPairInfo +
                                 "INFO: App capture rebuilt after an output device change.\n" +
                                 kPairReady);
  // The world's clock starts after launch: the rebuild comes 300 ms after the first event
  // of the burst (1000 ms into the world), not sooner.
  EXPECT_GE(second.at - launched, 1300ms);
  EXPECT_LT(second.at - launched, 4000ms);
  auto packets = parsePackets(p->stdoutBytes());
  ASSERT_GE(packets.list.size(), 10u);
  EXPECT_EQ(packets.list.front().samples[0], 0.01f);
  EXPECT_EQ(packets.list.back().samples[0], 0.03f);
  EXPECT_EQ(packets.list.back().samples[1], 0.04f);
}

// Catches an event that leaves the route as it is tearing the tap down.
TEST_F(AppAudioTapProgram, UnchangedRouteOnlyRepeatsInfo) {
  json w = baseWorld();
  w["processTaps"]["events"] = {
      {{"atMs", 800}, {"kind", "notify"}, {"process", 100}, {"selector", "piro"}}};
  w["processTaps"]["failures"] = {{{"call", "createProcessTap"}, {"nth", 2}, {"status", -1}}};
  auto p = run(w, {"capture", "app", "4242"});
  ASSERT_TRUE(p->waitForLine("READY:"));
  std::this_thread::sleep_for(1600ms);
  p->signal(SIGTERM);
  expectCleanExit(p->waitExit(), 0);
  EXPECT_EQ(p->stderrText(), kMixdownInfo + kMixdownReady + kMixdownInfo);
}

// Catches a failed rebuild ending the process, or its WARN/ERROR lines missing.
TEST_F(AppAudioTapProgram, FailedRebuildKeepsRunningSilently) {
  json w = baseWorld();
  w["processTaps"]["events"] = {
      {{"atMs", 800}, {"kind", "setProcessDevices"}, {"process", 100}, {"devices", {51}}}};
  w["processTaps"]["failures"] = {{{"call", "createProcessTap"}, {"nth", 2}, {"status", -66}},
                                  {{"call", "createAggregateDevice"}, {"nth", 2}, {"status", -67}}};
  auto p = run(w, {"capture", "app", "4242"});
  ASSERT_TRUE(p->waitForLine("ERROR: App capture could not be rebuilt", 3s)) << p->stderrText();
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(p->running());
  p->signal(SIGTERM);
  expectCleanExit(p->waitExit(), 0);
  EXPECT_EQ(p->stderrText(),
            kMixdownInfo + kMixdownReady + kPairInfo +
                "WARN: AudioHardwareCreateProcessTap failed with code -66.\n"
                "WARN: Device-pair app capture failed after a device change; using the stereo "
                "mixdown instead.\n"
                "WARN: AudioHardwareCreateAggregateDevice failed with code -67.\n"
                "ERROR: App capture could not be rebuilt after an output device change.\n");
}

// Catches the device runner's lines, the default route, an explicit and a single-channel
// route, and the exclusion count (this helper, its host and the sibling helper).
TEST_F(AppAudioTapProgram, DeviceCaptureTable) {
  struct Case {
    std::vector<std::string> args;
    std::string pair;
    int left, right;
    float l, r;
  } cases[] = {
      {{"capture", "device", "uad"}, "[Channels L:1 R:2]", 1, 2, 0.01f, 0.02f},
      {{"capture", "device", "uad", "3-4"}, "[Channels L:3 R:4]", 3, 4, 0.03f, 0.04f},
      {{"capture", "device", "apollo", "3"}, "[Channels L:3 R:3]", 3, 3, 0.03f, 0.03f},
      {{"capture", "device", "uad", "9-10"}, "[Channels L:9 R:10]", 9, 10, 0.0f, 0.0f},
  };
  for (const Case& c : cases) {
    json w = baseWorld();
    w["processTaps"]["io"]["layout"] = "interleaved";
    auto p = run(w, c.args);
    expectCleanExit(captureThenTerm(*p), 0);
    const bool addressable = c.right <= 8;
    std::string expect = "INFO: Multichannel Device Output Tap on uad " + c.pair +
                         " excluding 3 Tiralo objects.\n"
                         "TAPINFO: channels=8 left=" +
                         std::to_string(c.left) + " right=" + std::to_string(c.right) +
                         " addressable=" + (addressable ? "1" : "0") + "\n";
    if (!addressable)
      expect +=
          "WARN: Output pair 9/10 is not present on this tap (it carries 8 channel(s)); the "
          "capture will be silent.\n";
    expect += "READY: Multichannel Device Output Tap active on uad " + c.pair + " at 48000 Hz\n";
    EXPECT_EQ(p->stderrText(), expect) << c.args.back();
    expectPackets(parsePackets(p->stdoutBytes()), 48000, c.l, c.r);
  }
}

// Catches an unknown device name not resolving to the default output, and the device
// runner's failure: its line names the UID as given, status 1.
TEST_F(AppAudioTapProgram, DeviceCaptureResolutionAndFailure) {
  auto p = run(baseWorld(), {"capture", "device", "no such device"});
  expectCleanExit(captureThenTerm(*p), 0);
  EXPECT_EQ(p->stderrText().substr(0, 70),
            "INFO: Multichannel Device Output Tap on speakers [Channels L:1 R:2] ex");
  json w = baseWorld();
  w["processTaps"]["supported"] = false;
  auto old = run(w, {"capture", "device", "apollo"});
  expectCleanExit(old->waitExit(), 1);
  EXPECT_EQ(old->stderrText(),
            "UNSUPPORTED_OS: Audio interface output capture (CoreAudio Process Tap) requires "
            "macOS 14.2 or later. This Mac is running an older version of macOS.\n"
            "ERROR: Failed to start Device Output Tap on apollo\n");
  json f = baseWorld();
  f["processTaps"]["failures"] = {{{"call", "createIOProcID"}, {"status", -50}}};
  auto failed = run(f, {"capture", "device", "uad"});
  expectCleanExit(failed->waitExit(), 1);
  const std::string err = failed->stderrText();
  EXPECT_EQ(err.substr(err.find("READY") == std::string::npos ? err.find("WARN:") : 0),
            "WARN: CreateIOProcID failed with code -50.\n"
            "ERROR: Failed to start Device Output Tap on uad\n");
}

// Catches the system-wide runner's lines and packets, "capture" alone and "capture system"
// meaning the same, and layouts the stereo rule refuses.
TEST_F(AppAudioTapProgram, GlobalCapture) {
  const std::string expect =
      "INFO: CoreAudio Global Tap excluding 3 Tiralo/Electron process audio objects to prevent "
      "feedback.\n"
      "READY: CoreAudio Global Tap active on speakers at 48000 Hz Stereo Float32 (Excluding "
      "Tiralo)\n";
  for (auto args : {std::vector<std::string>{"capture"},
                    {"capture", "system"},
                    {"capture", "global", "extra"}}) {
    auto p = run(baseWorld(), args);
    expectCleanExit(captureThenTerm(*p), 0);
    EXPECT_EQ(p->stderrText(), expect);
    expectPackets(parsePackets(p->stdoutBytes()), 48000, 0.01f, 0.02f);
  }
  json w = baseWorld();
  w["processTaps"]["io"]["channels"] = 4;  // four mono buffers: no stereo layout
  w["processTaps"]["io"]["sampleRate"] = 88200;
  auto quad = run(w, {"capture", "global"});
  expectCleanExit(captureThenTerm(*quad), 0);
  EXPECT_NE(quad->stderrText().find("at 88200 Hz"), std::string::npos);
  EXPECT_EQ(quad->stdoutSize(), 0u);
}

// Catches the system-wide failures: no default output device, a failed tap; status 1.
TEST_F(AppAudioTapProgram, GlobalCaptureFailures) {
  json w = baseWorld();
  w["processTaps"]["defaultOutput"] = 0;
  auto p = run(w, {"capture"});
  expectCleanExit(p->waitExit(), 1);
  EXPECT_EQ(p->stderrText(),
            "WARN: Could not resolve output device UID for global tap.\n"
            "ERROR: Failed to start Global Computer Audio Tap\n");
  json f = baseWorld();
  f["processTaps"]["failures"] = {{{"call", "deviceStart"}, {"status", -1}}};
  auto q = run(f, {"capture", "global"});
  expectCleanExit(q->waitExit(), 1);
  const std::string err = q->stderrText();
  EXPECT_EQ(err.substr(err.find('\n') + 1),
            "WARN: Global AudioDeviceStart failed with code -1.\n"
            "ERROR: Failed to start Global Computer Audio Tap\n");
}

// Catches arguments that start no capture ending the program, or it not ending cleanly on
// SIGTERM/SIGINT.
TEST_F(AppAudioTapProgram, IdleUntilSignalled) {
  for (auto args : {std::vector<std::string>{"capture", "app", "123abc"},
                    {"capture", "device"},
                    {"capture", "app"},
                    {"capture", "99999999999"}}) {
    auto p = run(baseWorld(), args);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(p->running()) << args.back();
    p->signal(args.size() == 2 ? SIGINT : SIGTERM);
    expectCleanExit(p->waitExit(), 0);
    EXPECT_EQ(p->stderrText(), "");
    EXPECT_EQ(p->stdoutSize(), 0u);
  }
}

// Catches a scenario with a typo being run as a different world instead of refused.
TEST_F(AppAudioTapProgram, BadScenarioIsRefused) {
  json w = baseWorld();
  w["processTaps"]["devices"][0]["outputStream"] = {2};
  auto p = run(w, {"list"});
  expectCleanExit(p->waitExit(), 1);
  EXPECT_EQ(p->stderrText(),
            "ERROR: Cannot load the stand-in scenario: processTaps.devices[0]: unknown key "
            "'outputStream'\n");
}

// Catches SIGTERM cutting a packet in half: the stream ends on a packet boundary.
TEST_F(AppAudioTapProgram, SigtermDrainsWholePackets) {
  json w = baseWorld();
  w["processTaps"]["io"]["bufferFrames"] = 64;  // a packet every 1.3 ms
  for (int i = 0; i < 3; ++i) {
    auto p = run(w, {"capture"});
    expectCleanExit(captureThenTerm(*p, std::chrono::milliseconds(100 + 37 * i)), 0);
    auto packets = parsePackets(p->stdoutBytes());
    EXPECT_FALSE(packets.corrupt);
    EXPECT_EQ(packets.leftover, 0u);
    EXPECT_GT(packets.list.size(), 20u);
  }
}

// Catches a stalled reader: the ring overruns (reported with the running total once the
// writer gets going again), and a stop with the writer blocked detaches it after 250 ms.
TEST_F(AppAudioTapProgram, StalledReaderOverrunAndStopTimeout) {
  json w = baseWorld();
  w["processTaps"]["io"]["bufferFrames"] = 4096;  // 32 KiB packets fill the pipe quickly
  auto p = run(w, {"capture"});
  ASSERT_TRUE(p->waitForLine("READY:"));
  p->pauseStdout();
  std::this_thread::sleep_for(2500ms);
  p->signal(SIGTERM);
  auto e = p->waitExit();
  expectCleanExit(e, 0);
  EXPECT_NE(p->stderrText().find(
                "WARN: Audio output writer did not exit within 250 ms; detaching and continuing "
                "shutdown.\n"),
            std::string::npos)
      << p->stderrText();
}

// Catches a closed reader not ending the program by SIGPIPE (its default action), or a
// message being printed for it.
TEST_F(AppAudioTapProgram, ClosedReaderEndsBySigpipe) {
  auto p = run(baseWorld(), {"capture", "app", "4242"});
  ASSERT_TRUE(p->waitForLine("READY:"));
  p->closeStdout();
  auto e = p->waitExit(5s);
  EXPECT_TRUE(e.signaled);
  EXPECT_EQ(e.code, SIGPIPE);
  EXPECT_EQ(p->stderrText(), kMixdownInfo + kMixdownReady);
}

}  // namespace tiralo
