// tiralo-hardware-input as the host application sees it: the stand-in build run as a child
// process on scripted worlds; exact status lines, packets on stdout, exit status, signals
// and a closed pipe.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <regex>

#include "common/FourCC.h"
#include "packet/Packet.h"
#include "tests/support/ChildProcess.h"
#include "tools/PacketSummary.h"

namespace tiralo {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

// Every test runs the build found in TIRALO_SIM_DIR, which captures from the world described in
// the JSON file named by TIRALO_SIM_SCENARIO; run() writes that file and passes the variable.
const std::string kProgram = std::string(TIRALO_SIM_DIR) + "/tiralo-hardware-input";

// One input device 40 "USB Audio CODEC" with the given input block (JSON) and extra device
// keys, plus extra top-level keys.
std::string world(const std::string& input, const std::string& deviceExtra = "",
                  const std::string& topExtra = "") {
  // The pieces are joined as plain text: deviceExtra lands inside device 40 after its input
  // object, and topExtra inside the top-level object after defaultInput. Callers therefore pass
  // fragments that begin with a comma, such as `, "ioFaults": [...]`. With both left empty, the
  // world holds only device 40, set as the default input.
  return R"({"devices": [{"id": 40, "uid": "usb-codec-1", "name": "USB Audio CODEC",
             "nominalRate": 48000, "input": )" +
         input + deviceExtra + R"(}], "defaultInput": 40)" + topExtra + "}";
}

// One stream of two channels with a 512-frame device buffer and one tone per channel: 440 Hz at
// 0.5 on channel 0 and 1000 Hz at 0.25 on channel 1. The stderr lines below assume this input.
const std::string kStereo = R"({"streams": [2], "bufferFrames": 512, "signals": [
    {"frequency": 440, "amplitude": 0.5}, {"frequency": 1000, "amplitude": 0.25}]})";

// These are the exact stderr lines of a good kStereo run, in order. Starting comes first, READY
// once capture runs, and the two stop lines come last. Tests compare the whole of stderr against
// joins of these strings.
const std::string kStarting =
    "[CoreAudioCapture] Starting capture on 'USB Audio CODEC' (ID 40, 2 physical channels)\n";
const std::string kReady =
    "READY: TLHW/1 AUHAL capture active on 'USB Audio CODEC' (ID 40) at 48000 Hz Float32, 2 "
    "channels, 512 frames per slice\n";
const std::string kStopTail =
    "[CoreAudioCapture] Stopping capture...\n[CoreAudioCapture] Stopped.\n";

// Each test gets a fresh temporary directory. Every scenario file written there is recorded in
// files_, so TearDown can delete them first and leave rmdir an empty directory to remove.
class HardwareProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tiralo-hw-test-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override {
    for (const auto& f : files_) unlink(f.c_str());
    rmdir(dir_.c_str());
  }

  // File names are numbered by how many scenarios this test has already written. Children started
  // together by one test therefore never share a file.
  std::string scenario(const std::string& json) {
    std::string path = dir_ + "/scenario-" + std::to_string(files_.size()) + ".json";
    std::ofstream(path) << json;
    files_.push_back(path);
    return path;
  }

  std::unique_ptr<ChildProcess> run(const std::string& json,
                                    const std::vector<std::string>& args = {}) {
    // The scenario file exists before the child starts and stays until TearDown. EXPECT is used
    // rather than ASSERT because gtest's ASSERT macros cannot return from a function that returns
    // a value.
    auto p = std::make_unique<ChildProcess>(
        kProgram, args, std::vector<std::string>{"TIRALO_SIM_SCENARIO=" + scenario(json)});
    EXPECT_TRUE(p->started());
    return p;
  }

  std::string dir_;
  std::vector<std::string> files_;
};

// Returns the seconds from a to b as a double; the result is negative if b comes before a.
double seconds_between(ChildProcess::Clock::time_point a, ChildProcess::Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Feeds the whole stdout and then calls finish, so packets, exitStatus and the per-channel figures
// cover the full stream.
PacketSummary summarize(const std::vector<uint8_t>& bytes) {
  PacketSummary s;
  s.feed(bytes.data(), bytes.size());
  s.finish();
  return s;
}

// ---- streaming ---------------------------------------------------------------------------

// Catches a wrong READY line, wrong packet headers, channels swapped or mixed, tones at the
// wrong frequency or level, and packets lost or torn at shutdown.
TEST_F(HardwareProgram, StreamsEachChannelsToneInTlhwPackets) {
  // The device delivers exactly one second of stream time: cycles 0..93 start before 1000 ms
  // (512 frames at 48 kHz, 10.67 ms each), then its callbacks stop.
  auto p = run(world(kStereo, R"(, "ioFaults": [{"kind": "callbacksStop", "atMs": 1000}])"));
  ASSERT_TRUE(p->waitForLine("READY:"));
  // Each packet is a 32-byte header followed by 512 frames of two float channels, 32 + 4096 = 4128
  // bytes. So 94 packets make 388,032 bytes.
  constexpr size_t kPackets = 94, kPacketBytes = 32 + 512 * 2 * 4;
  // Cycle 94 would start at 1002.7 ms, after callbacks stop at 1000 ms, so exactly 94 packets are
  // expected.
  EXPECT_TRUE(p->waitForStdout(
      [](const std::vector<uint8_t>& out) { return out.size() >= kPackets * kPacketBytes; }, 5s));
  // Without this pause, a 95th packet could arrive after the signal and still be read. Waiting
  // first makes the exact count below meaningful.
  std::this_thread::sleep_for(100ms);  // no packet may follow
  p->signal(SIGTERM);
  auto exit = p->waitExit();
  ASSERT_TRUE(exit.exited);
  EXPECT_FALSE(exit.signaled);
  EXPECT_EQ(exit.code, 0);
  EXPECT_EQ(p->stderrText(), kStarting + kReady + kStopTail);

  const auto bytes = p->stdoutBytes();
  // The first packet's header is compared byte for byte with a fixed layout, on top of the
  // field-by-field checks through PacketReader below.
  const uint8_t header[32] = {0x57, 0x48, 0x4C, 0x54, 0x01, 0x00, 0x20, 0x00, 0x80, 0xBB, 0x00,
                              0x00, 0x00, 0x10, 0x00, 0x80, 0x02, 0x00, 0x00, 0x80, 0x00, 0x02,
                              0x00, 0x80, 0x00, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF, 0xFF};
  ASSERT_GE(bytes.size(), 32u);
  EXPECT_EQ(std::memcmp(bytes.data(), header, 32), 0);

  PacketReader reader;
  reader.feed(bytes.data(), bytes.size());
  PacketReader::Packet packet;
  size_t packets = 0;
  while (reader.next(packet)) {
    ++packets;
    EXPECT_EQ(packet.header.magic, kTlhwMagic);
    EXPECT_EQ(packet.header.sampleRate, 48000u);
    EXPECT_EQ(packet.header.channels, 2u);
    EXPECT_EQ(packet.header.frames, 512u);
  }
  EXPECT_FALSE(reader.corrupt());
  // pending_bytes counts bytes left after the last whole packet. A stop that cut a packet short
  // would leave this above zero.
  EXPECT_EQ(reader.pending_bytes(), 0u) << "a torn packet at the end";
  EXPECT_EQ(packets, kPackets);

  const PacketSummary s = summarize(bytes);
  ASSERT_EQ(s.channels().size(), 2u);
  EXPECT_NEAR(s.channels()[0].frequency, 440, 2);
  EXPECT_NEAR(s.channels()[1].frequency, 1000, 2);
  EXPECT_NEAR(s.channels()[0].peak, 0.5, 0.01);
  EXPECT_NEAR(s.channels()[1].peak, 0.25, 0.01);
}

// Catches more than 32 channels reaching the packets, or the wrong 32.
TEST_F(HardwareProgram, FortyChannelDeviceIsCapturedAsThirtyTwo) {
  // Channel c carries 200 + 100c Hz at 0.1, so channel 0 is 200 Hz and channel 39 is 4100 Hz; only
  // the first 32 channels may reach the packets.
  std::string signals;
  for (int c = 0; c < 40; ++c)
    signals += (c ? ", " : "") + std::string(R"({"frequency": )") + std::to_string(200 + 100 * c) +
               R"(, "amplitude": 0.1})";
  // Streams of 16, 16 and 8 channels add up to 40 device channels. The Starting line already has
  // to report 32.
  auto p =
      run(world(R"({"streams": [16, 16, 8], "bufferFrames": 256, "signals": [)" + signals + "]}"));
  auto ready = p->waitForLine("READY:");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->text,
            "READY: TLHW/1 AUHAL capture active on 'USB Audio CODEC' (ID 40) at 48000 Hz "
            "Float32, 32 channels, 256 frames per slice");
  std::this_thread::sleep_for(500ms);
  p->signal(SIGTERM);
  EXPECT_EQ(p->waitExit().code, 0);
  auto lines = p->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].text,
            "[CoreAudioCapture] Starting capture on 'USB Audio CODEC' (ID 40, 32 physical "
            "channels)");
  const PacketSummary s = summarize(p->stdoutBytes());
  EXPECT_GT(s.packets(), 0u);
  ASSERT_EQ(s.channels().size(), 32u);
  // Seeing 200 Hz on channel 0 and 3300 Hz (200 + 100 × 31) on channel 31 proves the first 32
  // channels were kept, in order.
  EXPECT_NEAR(s.channels()[0].frequency, 200, 3);
  EXPECT_NEAR(s.channels()[31].frequency, 3300, 3);
}

// Catches the slice size not following the device buffer within 64..8192, and an oversize
// device buffer not being refused.
TEST_F(HardwareProgram, FramesPerSliceFollowTheDeviceBuffer) {
  // Traced cases: a 16-frame buffer is raised to a 64-frame slice in READY, yet each packet still
  // carries the 16 frames of one block. A buffer of 0 and an unreadable buffer size both give
  // 1024. 4096 and the 8192 ceiling itself are used unchanged.
  struct Case {
    uint32_t deviceFrames;
    uint32_t slice;      // in the READY line
    uint32_t delivered;  // frames per packet
    bool unreadable;     // the buffer size query fails
  } cases[] = {{16, 64, 16, false},
               {4096, 4096, 4096, false},
               {0, 1024, 1024, false},
               {8192, 8192, 8192, false},
               {256, 1024, 1024, true}};
  for (const auto& c : cases) {
    // For the unreadable case, a property fault is set on selector "fsiz" of object 40 with status
    // "who?", so the buffer size query fails.
    auto p = run(world(R"({"streams": [2], "bufferFrames": )" + std::to_string(c.deviceFrames) +
                           R"(, "signals": [{"frequency": 440, "amplitude": 0.5}]})",
                       "",
                       c.unreadable ? R"(, "propertyFaults": [{"selector": "fsiz", "object": 40,
                           "status": "who?"}])"
                                    : ""));
    auto ready = p->waitForLine("READY:");
    ASSERT_TRUE(ready) << c.deviceFrames;
    EXPECT_EQ(ready->text,
              "READY: TLHW/1 AUHAL capture active on 'USB Audio CODEC' (ID 40) at "
              "48000 Hz Float32, 2 channels, " +
                  std::to_string(c.slice) + " frames per slice");
    std::this_thread::sleep_for(400ms);
    p->signal(SIGTERM);
    EXPECT_EQ(p->waitExit().code, 0);
    PacketReader reader;
    auto bytes = p->stdoutBytes();
    reader.feed(bytes.data(), bytes.size());
    PacketReader::Packet packet;
    size_t n = 0;
    while (reader.next(packet)) {
      ++n;
      EXPECT_EQ(packet.header.frames, c.delivered);
    }
    EXPECT_GT(n, 0u) << c.deviceFrames;
  }
  // 16384 is above the 8192 ceiling. The refusal comes after the Starting line and before any
  // READY, the exit status is 1, and no packet is written.
  auto p = run(world(R"({"streams": [2], "bufferFrames": 16384})"));
  auto exit = p->waitExit();
  EXPECT_EQ(exit.code, 1);
  EXPECT_EQ(p->stderrText(), kStarting +
                                 "[CoreAudioCapture] Device buffer of 16384 frames exceeds the "
                                 "8192-frame packet ceiling.\n");
  EXPECT_TRUE(p->stdoutBytes().empty());
}

// Catches a wrong client rate: the unit's device side first, then the nominal rate, then 48000.
TEST_F(HardwareProgram, SampleRateFallsBackFromDeviceSideToNominalToDefault) {
  // Traced cases: a device side of 96000 beats a nominal 44100. A device side of 0 falls back to
  // the nominal 44100. Both at 0 give 48000, and so do 7999 with 192001, since both are out of
  // range. 8000 and 192000 are accepted, so both ends of the range are included.
  struct Case {
    const char* deviceSide;  // inputUnit.deviceSideRate, or "" for the nominal rate
    const char* nominal;
    uint32_t expected;
  } cases[] = {{"", "44100", 44100}, {"96000", "44100", 96000}, {"0", "44100", 44100},
               {"0", "0", 48000},    {"7999", "192001", 48000}, {"192000", "0", 192000},
               {"8000", "0", 8000}};
  for (const auto& c : cases) {
    // An empty deviceSide leaves out the inputUnit key altogether, which is the case where the
    // nominal rate must be used.
    std::string unit =
        *c.deviceSide ? std::string(R"(, "inputUnit": {"deviceSideRate": )") + c.deviceSide + "}"
                      : "";
    // inputUnit is a top-level key, so it is appended after defaultInput and not inside the
    // device. This device also has no uid.
    std::string json = R"({"devices": [{"id": 40, "name": "USB Audio CODEC", "nominalRate": )" +
                       std::string(c.nominal) + R"(, "input": {"streams": [2], "bufferFrames": 512,
        "signals": [{"frequency": 1000, "amplitude": 0.5}]}}], "defaultInput": 40)" +
                       unit + "}";
    auto p = run(json);
    auto ready = p->waitForLine("READY:");
    ASSERT_TRUE(ready) << json;
    EXPECT_EQ(ready->text, "READY: TLHW/1 AUHAL capture active on 'USB Audio CODEC' (ID 40) at " +
                               std::to_string(c.expected) +
                               " Hz Float32, 2 channels, 512 frames per slice")
        << json;
    std::this_thread::sleep_for(300ms);
    p->signal(SIGTERM);
    EXPECT_EQ(p->waitExit().code, 0);
    const PacketSummary s = summarize(p->stdoutBytes());
    ASSERT_GT(s.packets(), 0u);
    ASSERT_EQ(s.channels().size(), 2u);
    EXPECT_NEAR(s.channels()[0].frequency, 1000, 5) << "rate " << c.expected;
  }
}

// Catches the shipped demo world drifting from what the demo prints (four distinct tones).
TEST_F(HardwareProgram, DemoScenarioStreamsFourTones) {
  // The shipped scenario is read in place from the source tree, so no TearDown deletes it; the
  // argument "Demo Studio" picks its device by name.
  ChildProcess p(kProgram, {"Demo Studio"},
                 {std::string("TIRALO_SIM_SCENARIO=") + TIRALO_SOURCE_DIR +
                  "/hardware/scenarios/demo-hardware.json"});
  auto ready = p.waitForLine("READY:");
  ASSERT_TRUE(ready) << p.stderrText();
  EXPECT_EQ(ready->text,
            "READY: TLHW/1 AUHAL capture active on 'Demo Studio Interface' (ID 40) at 48000 Hz "
            "Float32, 4 channels, 512 frames per slice");
  std::this_thread::sleep_for(500ms);
  p.signal(SIGTERM);
  EXPECT_EQ(p.waitExit().code, 0);
  const PacketSummary s = summarize(p.stdoutBytes());
  ASSERT_EQ(s.channels().size(), 4u);
  // The demo world's device is expected to carry these frequencies and peak levels on channels 0
  // to 3, in this order.
  const double tones[] = {220, 440, 1000, 2500}, levels[] = {0.5, 0.4, 0.3, 0.2};
  for (size_t c = 0; c < 4; ++c) {
    EXPECT_NEAR(s.channels()[c].frequency, tones[c], 3) << c;
    EXPECT_NEAR(s.channels()[c].peak, levels[c], 0.01) << c;
  }
}

// ---- set-up failures ---------------------------------------------------------------------

// Catches a set-up failure with the wrong message, a non-1 exit, a missing Starting line, or
// audio written anyway.
TEST_F(HardwareProgram, EachSetUpFailureHasItsMessageAndExitsOne) {
  // Traced: the first three worlds fail while the device is examined, before any Starting line.
  // The negotiated rates 7999.4 and 192000.5 are printed rounded, as 7999 and 192001. The fourcc
  // status is printed as a signed 32-bit number. The last world has no defaultInput, so with no
  // argument only the "No valid" line appears.
  struct Case {
    std::string json;
    std::string expected;  // whole stderr
  } cases[] = {
      {world(R"({"streams": []})"),
       "[CoreAudioCapture] Audio device 'USB Audio CODEC' (ID 40) has 0 input channels.\n"},
      {world(R"({"streams": [0, 0]})"),
       "[CoreAudioCapture] Audio device 'USB Audio CODEC' (ID 40) has 0 input channels.\n"},
      {world(kStereo, "",
             R"(, "propertyFaults": [{"selector": "slay", "object": 40, "scope": "input",
                 "status": "who?"}])"),
       "[CoreAudioCapture] Audio device 'USB Audio CODEC' (ID 40) has 0 input channels.\n"},
      {world(kStereo, "", R"(, "inputUnit": {"present": false})"),
       kStarting + "[CoreAudioCapture] Failed to find HAL Output component.\n"},
      {world(kStereo, "", R"(, "inputUnit": {"failures": {"instantiate": -3000}})"),
       kStarting + "[CoreAudioCapture] Failed to create AUHAL instance (status: -3000).\n"},
      {world(kStereo, "", R"(, "inputUnit": {"failures": {"enableIO": -10879}})"),
       kStarting + "[CoreAudioCapture] Failed to enable Input on AUHAL (status: -10879).\n"},
      {world(kStereo, "", R"(, "inputUnit": {"failures": {"setCurrentDevice": -10851}})"),
       kStarting + "[CoreAudioCapture] Failed to set AUHAL device to 40 (status: -10851).\n"},
      {world(kStereo, "", R"(, "inputUnit": {"failures": {"setMaximumFramesPerSlice": -50}})"),
       kStarting +
           "[CoreAudioCapture] Failed to set maximum frames per slice to 512 (status: -50).\n"},
      {world(kStereo, "", R"(, "inputUnit": {"failures": {"setStreamFormat": "fmt?"}})"),
       kStarting + "[CoreAudioCapture] Failed to set stream format on AUHAL (status: " +
           std::to_string(int32_t(fourcc("fmt?"))) + ").\n"},
      {world(kStereo, "", R"(, "inputUnit": {"failures": {"setInputCallback": -10877}})"),
       kStarting + "[CoreAudioCapture] Failed to set input callback on AUHAL (status: -10877).\n"},
      {world(kStereo, "", R"(, "inputUnit": {"failures": {"initialize": -10875}})"),
       kStarting + "[CoreAudioCapture] Failed to initialize AUHAL (status: -10875).\n"},
      {world(kStereo, "", R"(, "inputUnit": {"failures": {"getClientFormat": -10878}})"),
       kStarting + "[CoreAudioCapture] Failed to read back stream format (status: -10878).\n"},
      {world(kStereo, "", R"(, "inputUnit": {"negotiatedRate": 7999.4})"),
       kStarting + "[CoreAudioCapture] AUHAL negotiated an unusable sample rate of 7999 Hz.\n"},
      {world(kStereo, "", R"(, "inputUnit": {"negotiatedRate": 192000.5})"),
       kStarting + "[CoreAudioCapture] AUHAL negotiated an unusable sample rate of 192001 Hz.\n"},
      {world(kStereo, "", R"(, "inputUnit": {"negotiatedChannels": 1})"),
       kStarting + "[CoreAudioCapture] AUHAL negotiated 1 channels, not the 2 requested.\n"},
      {world(kStereo, "", R"(, "inputUnit": {"failures": {"start": -10863}})"),
       kStarting + "[CoreAudioCapture] Failed to start AUHAL (status: -10863).\n"},
      {R"({"devices": [{"id": 40, "name": "USB Audio CODEC", "input": {"streams": [2]}}]})",
       "[CoreAudioCapture] No valid audio device found for capture.\n"},
  };
  // All at once: each is quick, and they do not share anything.
  std::vector<std::unique_ptr<ChildProcess>> procs;
  // All children are started before any is waited on; each has its own scenario file and they
  // share nothing.
  for (const auto& c : cases) procs.push_back(run(c.json));
  // procs and cases share indexes, so each failure message shows the JSON of the world that
  // produced it.
  for (size_t i = 0; i < procs.size(); ++i) {
    auto exit = procs[i]->waitExit();
    EXPECT_TRUE(exit.exited && !exit.signaled) << cases[i].json;
    EXPECT_EQ(exit.code, 1) << cases[i].json;
    EXPECT_EQ(procs[i]->stderrText(), cases[i].expected) << cases[i].json;
    EXPECT_TRUE(procs[i]->stdoutBytes().empty()) << cases[i].json;
  }
}

// Catches an unknown device being captured anyway, a line broken by the argument's CR/LF,
// or a missing "No valid" line.
TEST_F(HardwareProgram, UnknownDeviceIsReportedAndExitsOne) {
  // Traced: CR and LF each become one space, so "bad\r\nname" is echoed as 'bad  name' with two
  // spaces. "0" matches no device ID. An empty device list still reports the name as not found.
  // With a property fault on object 1 (status -1), only the "No valid" line is printed, without
  // the not-found line.
  struct Case {
    std::string json;
    std::vector<std::string> args;
    std::string expected;
  } cases[] = {
      {world(kStereo),
       {"no such thing"},
       "[CoreAudioCapture] Requested input device 'no such thing' was not found.\n"
       "[CoreAudioCapture] No valid audio device found for capture.\n"},
      {world(kStereo),
       {"bad\r\nname"},
       "[CoreAudioCapture] Requested input device 'bad  name' was not found.\n"
       "[CoreAudioCapture] No valid audio device found for capture.\n"},
      {world(kStereo),
       {"0"},
       "[CoreAudioCapture] Requested input device '0' was not found.\n"
       "[CoreAudioCapture] No valid audio device found for capture.\n"},
      {R"({"devices": []})",
       {"USB"},
       "[CoreAudioCapture] Requested input device 'USB' was not found.\n"
       "[CoreAudioCapture] No valid audio device found for capture.\n"},
      {world(kStereo, "", R"(, "propertyFaults": [{"selector": "dev#", "object": 1,
          "status": -1}])"),
       {"USB"},
       "[CoreAudioCapture] No valid audio device found for capture.\n"},
  };
  std::vector<std::unique_ptr<ChildProcess>> procs;
  for (const auto& c : cases) procs.push_back(run(c.json, c.args));
  for (size_t i = 0; i < procs.size(); ++i) {
    auto exit = procs[i]->waitExit();
    // Every case here has at least one argument, so args[0] is always there.
    EXPECT_EQ(exit.code, 1) << cases[i].args[0];
    EXPECT_EQ(procs[i]->stderrText(), cases[i].expected);
    EXPECT_TRUE(procs[i]->stdoutBytes().empty());
  }
}

// Catches the stand-in build starting without a world, or with a broken one, silently.
TEST_F(HardwareProgram, StandInBuildNeedsAReadableScenario) {
  // The fourth argument lists variables to remove from the child's environment, so
  // TIRALO_SIM_SCENARIO is unset even if the test's own environment sets it.
  ChildProcess unset(kProgram, {}, {}, {"TIRALO_SIM_SCENARIO"});
  auto e1 = unset.waitExit();
  EXPECT_EQ(e1.code, 1);
  EXPECT_NE(unset.stderrText().find("TIRALO_SIM_SCENARIO is not set"), std::string::npos);
  // This path lies in the fresh test directory and was never created, so reading it fails, and the
  // error must name the file.
  ChildProcess missing(kProgram, {}, {"TIRALO_SIM_SCENARIO=" + dir_ + "/none.json"});
  EXPECT_EQ(missing.waitExit().code, 1);
  EXPECT_NE(missing.stderrText().find("none.json"), std::string::npos);
  // This device has only an id; the error must name the field path devices[0].id.
  auto broken = run(R"({"devices": [{"id": 1}]})");
  EXPECT_EQ(broken->waitExit().code, 1);
  EXPECT_NE(broken->stderrText().find("devices[0].id"), std::string::npos);
}

// Catches the device being picked wrongly on the real command line, and names that would
// break a status line in two.
TEST_F(HardwareProgram, PicksByArgumentAndKeepsNamesOnOneLine) {
  // Three one-channel devices with different frames per slice in READY: 512 for default device 3,
  // 256 for device 9 (whose name holds CR/LF), 128 for device 11 (empty name). The slice size
  // alone shows which device was opened.
  const std::string json = R"({"devices": [
      {"id": 3, "uid": "mic", "name": "Built-in Microphone", "input": {"streams": [1]}},
      {"id": 9, "uid": "odd", "name": "Odd\r\nName", "input": {"streams": [1], "bufferFrames": 256}},
      {"id": 11, "uid": "anon", "name": "", "input": {"streams": [1], "bufferFrames": 128}}],
      "defaultInput": 3})";
  // Traced: no argument and "default" both pick default device 3, and a second argument is
  // ignored. "9" picks by ID. "anon" picks by uid. "MICRO" matches "Built-in Microphone" whatever
  // the case. An empty name is shown as 'unnamed device'.
  struct Case {
    std::vector<std::string> args;
    std::string ready;
  } cases[] = {
      {{},
       "READY: TLHW/1 AUHAL capture active on 'Built-in Microphone' (ID 3) at 48000 Hz "
       "Float32, 1 channels, 512 frames per slice"},
      {{"default", "ignored"},
       "READY: TLHW/1 AUHAL capture active on 'Built-in Microphone' "
       "(ID 3) at 48000 Hz Float32, 1 channels, 512 frames per slice"},
      {{"9"},
       "READY: TLHW/1 AUHAL capture active on 'Odd  Name' (ID 9) at 48000 Hz Float32, 1 "
       "channels, 256 frames per slice"},
      {{"anon"},
       "READY: TLHW/1 AUHAL capture active on 'unnamed device' (ID 11) at 48000 Hz "
       "Float32, 1 channels, 128 frames per slice"},
      {{"MICRO"},
       "READY: TLHW/1 AUHAL capture active on 'Built-in Microphone' (ID 3) at 48000 "
       "Hz Float32, 1 channels, 512 frames per slice"},
  };
  std::vector<std::unique_ptr<ChildProcess>> procs;
  for (const auto& c : cases) procs.push_back(run(json, c.args));
  for (size_t i = 0; i < procs.size(); ++i) {
    auto ready = procs[i]->waitForLine("READY:");
    ASSERT_TRUE(ready) << procs[i]->stderrText();
    EXPECT_EQ(ready->text, cases[i].ready);
    procs[i]->signal(SIGINT);
    EXPECT_EQ(procs[i]->waitExit().code, 0);
    // No stderr line of any case may keep a CR, including the Starting line of device 9.
    for (const auto& line : procs[i]->lines()) EXPECT_EQ(line.text.find('\r'), std::string::npos);
  }
}

// ---- stopping ----------------------------------------------------------------------------

// Catches a signal killing the helper instead of its orderly stop, and queued packets lost.
TEST_F(HardwareProgram, SigtermAndSigintStopInOrderWithStatusZero) {
  // Both signals must end the same way: a normal exit with status 0, not death by the signal, the
  // full stop tail, and a stream without torn packets.
  for (int signo : {SIGTERM, SIGINT}) {
    auto p = run(world(kStereo));
    ASSERT_TRUE(p->waitForLine("READY:"));
    std::this_thread::sleep_for(300ms);
    p->signal(signo);
    auto exit = p->waitExit();
    ASSERT_TRUE(exit.exited);
    EXPECT_FALSE(exit.signaled) << strsignal(signo);
    EXPECT_EQ(exit.code, 0) << strsignal(signo);
    EXPECT_EQ(p->stderrText(), kStarting + kReady + kStopTail) << strsignal(signo);
    const PacketSummary s = summarize(p->stdoutBytes());
    EXPECT_GT(s.packets(), 10u);
    // A packet cut short when the program stops would show up as a nonzero exitStatus in the
    // summary.
    EXPECT_EQ(s.exitStatus(), 0) << "packets torn at shutdown";
  }
}

// Catches a closed reader killing the helper with SIGPIPE or leaving it running.
TEST_F(HardwareProgram, ClosedStdoutStopsCaptureCleanly) {
  auto p = run(world(kStereo));
  ASSERT_TRUE(p->waitForLine("READY:"));
  std::this_thread::sleep_for(200ms);
  // Closing the read end makes the child's next write to the pipe fail. It must notice, print the
  // stdout-closed line, run its stop sequence and exit 0 within 5 s.
  p->closeStdout();
  auto exit = p->waitExit(5s);
  ASSERT_TRUE(exit.exited) << "still running after its reader went away";
  EXPECT_FALSE(exit.signaled) << "killed by signal " << exit.code;
  EXPECT_EQ(exit.code, 0);
  EXPECT_EQ(
      p->stderrText(),
      kStarting + kReady + "[CoreAudioCapture] stdout closed; stopping capture.\n" + kStopTail);
}

// Catches shutdown hanging on a reader that stopped reading, or ending without its warning.
TEST_F(HardwareProgram, StalledReaderDoesNotHoldUpTheStop) {
  auto p = run(world(kStereo));
  ASSERT_TRUE(p->waitForLine("READY:"));
  // The test stops reading the pipe. After 800 ms the pipe and the program's packet ring are both
  // full, so the writer is blocked in a write when SIGTERM arrives.
  p->pauseStdout();
  std::this_thread::sleep_for(800ms);  // the pipe and then the ring fill up
  p->signal(SIGTERM);
  // The reader wakes up once the writer is detached: the writer goes on writing while the
  // program ends, and what it writes then must still be its packets, not freed storage.
  EXPECT_TRUE(p->waitForText("detaching and continuing shutdown", 5s));
  // Reading resumes only after the detach warning, so the writer is still blocked when the program
  // gives up on it after 250 ms. Resuming lets that write finish while the program ends.
  p->resumeStdout();
  auto exit = p->waitExit(5s);
  ASSERT_TRUE(exit.exited);
  EXPECT_FALSE(exit.signaled);
  EXPECT_EQ(exit.code, 0);
  const std::string err = p->stderrText();
  const std::string tail =
      "[CoreAudioCapture] Stopping capture...\n"
      "WARN: Hardware input writer did not exit within 250 ms; detaching and continuing "
      "shutdown.\n"
      "[CoreAudioCapture] Stopped.\n";
  // Only the start and the end of stderr are fixed here: the stop sequence with its WARN line must
  // come last, and Starting plus READY first.
  ASSERT_GE(err.size(), tail.size());
  EXPECT_EQ(err.substr(err.size() - tail.size()), tail) << err;
  EXPECT_EQ(err.rfind(kStarting + kReady, 0), 0u) << err;

  // The process may end in the middle of a packet; every whole one must be intact.
  const auto bytes = p->stdoutBytes();
  // Unlike the first test, bytes may be left pending here, but corrupt() must stay false for every
  // whole packet.
  PacketReader reader;
  reader.feed(bytes.data(), bytes.size());
  PacketReader::Packet packet;
  size_t packets = 0;
  while (reader.next(packet)) {
    ++packets;
    ASSERT_EQ(packet.header.magic, kTlhwMagic) << "packet " << packets;
    ASSERT_EQ(packet.header.channels, 2u) << "packet " << packets;
    ASSERT_EQ(packet.header.frames, 512u) << "packet " << packets;
  }
  EXPECT_FALSE(reader.corrupt()) << "after " << packets << " packets";
  EXPECT_GT(packets, 0u);
}

// ---- device loss -------------------------------------------------------------------------

// Catches a lost device not detected, detected with the wrong reason, too early or far too
// late, or followed by anything but the stop sequence and exit 3.
TEST_F(HardwareProgram, DeviceLostForEachReasonInTime) {
  // Lower bounds traced: death at 300 ms gives 0.35 s. Renders failing from 0 ms need a second of
  // failing, 0.85 s; failing from 500 ms gives 1.3 s. Callbacks stopping at 0 ms need two seconds,
  // 1.85 s; stopping at 500 ms gives 2.3 s. The upper bounds leave room for a busy machine.
  struct Case {
    const char* what;
    std::string json;
    std::string reason;
    // From READY to DEVICE_LOST as the reader sees them; the lower bounds allow for the
    // reader seeing READY late on a busy machine.
    double minSeconds, maxSeconds;
    // Cases where every block fails or is refused from the first cycle must report exactly 0
    // successful renders. Oversize blocks are never rendered, so that case counts as callbacks
    // stopped.
    bool noRenders;  // exact count 0 in the line
  } cases[] = {
      {"device dies", world(kStereo, R"(, "ioFaults": [{"kind": "dies", "atMs": 300}])"),
       "device no longer alive", 0.35, 2.2, false},
      {"liveness unreadable",
       world(kStereo, "",
             R"(, "propertyFaults": [{"selector": "livn", "object": 40, "status": "!obj"}])"),
       "device no longer alive", 0.35, 2.2, false},
      {"device unplugged", world(kStereo, "", R"(, "events": [
           {"atMs": 400, "kind": "removeDevice", "device": 40}])"),
       "device no longer alive", 0.35, 2.2, false},
      {"renders fail from the start",
       world(kStereo, R"(, "ioFaults": [{"kind": "renderFails", "atMs": 0, "status": -10863}])"),
       "AudioUnitRender failing continuously", 0.85, 2.8, true},
      {"renders fail later",
       world(kStereo, R"(, "ioFaults": [{"kind": "renderFails", "atMs": 500, "status": -1}])"),
       "AudioUnitRender failing continuously", 1.3, 3.3, false},
      {"no callbacks at all",
       world(kStereo, R"(, "ioFaults": [{"kind": "callbacksStop", "atMs": 0}])"),
       "IO callbacks stopped", 1.85, 4.0, true},
      {"callbacks stop later",
       world(kStereo, R"(, "ioFaults": [{"kind": "callbacksStop", "atMs": 500}])"),
       "IO callbacks stopped", 2.3, 4.5, false},
      {"every block oversize",
       world(kStereo, R"(, "ioFaults": [{"kind": "oversize", "atMs": 0, "frames": 1024}])"),
       "IO callbacks stopped", 1.85, 4.0, true},
  };
  // All eight children run at once. Each is checked in turn, waiting up to 6 s for its DEVICE_LOST
  // after READY.
  std::vector<std::unique_ptr<ChildProcess>> procs;
  for (const auto& c : cases) procs.push_back(run(c.json));
  for (size_t i = 0; i < procs.size(); ++i) {
    const Case& c = cases[i];
    ChildProcess& p = *procs[i];
    auto ready = p.waitForLine("READY:");
    ASSERT_TRUE(ready) << c.what;
    auto lost = p.waitForLine("DEVICE_LOST:", 6s);
    ASSERT_TRUE(lost) << c.what << ": " << p.stderrText();
    // Both times are the moments the reader saw each line, so a late READY shortens the measured
    // span; this is why the lower bounds sit slightly under the fault times.
    const double t = seconds_between(ready->at, lost->at);
    EXPECT_GE(t, c.minSeconds) << c.what;
    EXPECT_LE(t, c.maxSeconds) << c.what;
    // The whole line must match. Group 1 is the reason and group 2 the count of successful renders
    // before the loss.
    const std::regex line(
        "DEVICE_LOST: (.*) on 'USB Audio CODEC' \\(ID 40\\) after ([0-9]+) "
        "successful render\\(s\\); stopping capture\\.");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lost->text, m, line)) << lost->text;
    EXPECT_EQ(m[1].str(), c.reason) << c.what;
    // Without noRenders, the device renders for a while before its fault, so the count must be
    // above zero.
    if (c.noRenders) {
      EXPECT_EQ(m[2].str(), "0") << c.what;
    } else {
      EXPECT_NE(m[2].str(), "0") << c.what;
    }
    auto exit = p.waitExit();
    EXPECT_FALSE(exit.signaled) << c.what;
    EXPECT_EQ(exit.code, 3) << c.what;
    const std::string err = p.stderrText();
    // DEVICE_LOST must be followed directly by the two stop lines, and exit status 3 tells a loss
    // apart from a stop that was asked for.
    const std::string tail = lost->text + "\n" + kStopTail;
    EXPECT_TRUE(err.size() >= tail.size() &&
                err.compare(err.size() - tail.size(), tail.size(), tail) == 0)
        << c.what << ": the stop sequence must follow DEVICE_LOST directly:\n"
        << err;
  }
}

// Catches render failures or oversize blocks not reported, reported without the running total
// or the status, reported when nothing changed, or ending the capture although they stopped.
TEST_F(HardwareProgram, TransientFaultsAreWarnedWithRunningTotals) {
  // 300 ms of failures and 200 ms of 600-frame blocks (above the 512-frame slice) both stay under
  // the limits for a loss, so capture must go on.
  auto p = run(world(kStereo, R"(, "ioFaults": [
      {"kind": "renderFails", "atMs": 200, "durationMs": 300, "status": -10863},
      {"kind": "oversize", "atMs": 700, "durationMs": 200, "frames": 600}])"));
  ASSERT_TRUE(p->waitForLine("READY:"));
  // Faults are timed in stream time: 512-frame cycles at 48 kHz start every 10.67 ms, so
  // cycles 19..46 (202..490 ms) fail and cycles 66..84 (704..896 ms) are oversize.
  EXPECT_TRUE(p->waitForText("WARN: Rejected 19 device block(s)", 5s)) << p->stderrText();
  std::this_thread::sleep_for(200ms);  // nothing more may come
  p->signal(SIGTERM);
  auto exit = p->waitExit();
  EXPECT_EQ(exit.code, 0);
  // The totals must grow from one WARN line to the next; the same total twice means a line was
  // printed with nothing new.
  const std::regex failed(
      "WARN: AudioUnitRender failed ([0-9]+) time\\(s\\) total \\(last "
      "status -10863\\)\\.");
  const std::regex rejected(
      "WARN: Rejected ([0-9]+) device block\\(s\\) exceeding the "
      "512-frame slice\\.");
  uint64_t lastFailed = 0, lastRejected = 0;
  size_t failedLines = 0, rejectedLines = 0;
  for (const auto& line : p->lines()) {
    std::smatch m;
    if (std::regex_match(line.text, m, failed)) {
      uint64_t n = std::stoull(m[1].str());
      EXPECT_GT(n, lastFailed) << "a WARN line without a change";
      lastFailed = n;
      ++failedLines;
    } else if (std::regex_match(line.text, m, rejected)) {
      uint64_t n = std::stoull(m[1].str());
      EXPECT_GT(n, lastRejected) << "a WARN line without a change";
      lastRejected = n;
      ++rejectedLines;
    } else {
      // Any other line may start with neither DEVICE_LOST nor WARN.
      EXPECT_EQ(line.text.rfind("DEVICE_LOST", 0), std::string::npos);
      EXPECT_EQ(line.text.rfind("WARN", 0), std::string::npos) << line.text;
    }
  }
  EXPECT_GE(failedLines, 2u);  // 300 ms of failures span several 50 ms supervision passes
  // 28 counts cycles 19 to 46; cycle 47 starts at 501.3 ms, after the failures end at 500 ms.
  EXPECT_EQ(lastFailed, 28u);
  EXPECT_GE(rejectedLines, 1u);
  // 19 counts cycles 66 to 84; cycle 85 starts at 906.7 ms, after the oversize window ends at 900
  // ms.
  EXPECT_EQ(lastRejected, 19u);
  const PacketSummary s = summarize(p->stdoutBytes());
  EXPECT_EQ(s.exitStatus(), 0);
  // The stream still parses cleanly and channel 0 still measures 440 Hz, because failed renders
  // and refused blocks put nothing into the packets.
  EXPECT_NEAR(s.channels().at(0).frequency, 440, 2);
}

}  // namespace
}  // namespace tiralo
