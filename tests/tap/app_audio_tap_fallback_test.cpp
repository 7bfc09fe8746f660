// tiralo-app-audio-tap's screen-capture fallback for real: the program as a machine without
// process taps runs it (the fallback on PipeWire, applications from X11), on a private
// desktop with tone-playing applications, seen from outside as the host application sees it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cmath>
#include <string>
#include <vector>

#include "packet/Packet.h"
#include "tests/support/TestDesktop.h"

namespace {

using tiralo::PacketReader;
using tiralo::testing::ChildProcess;
using tiralo::testing::TestDesktop;

const std::string kProgram = TIRALO_NO_TAPS_PROGRAM;
const std::string kUnsupported =
    "UNSUPPORTED_OS: Strict per-app audio isolation (CoreAudio Process Tap) requires macOS 14.2 "
    "or later. This Mac is running an older version of macOS.";

double levelAt(const std::vector<float>& x, double freq, double rate) {
  if (x.empty()) return 0;
  const double w = 2 * M_PI * freq / rate, c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (float v : x) {
    const double s0 = v + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return 2 * std::sqrt(std::max(s1 * s1 + s2 * s2 - c * s1 * s2, 0.0)) / double(x.size());
}

std::vector<std::string> texts(ChildProcess& p) {
  std::vector<std::string> out;
  for (const auto& l : p.lines()) out.push_back(l.text);
  return out;
}

struct Decoded {
  std::vector<float> left, right;
  size_t packets = 0;
  bool wellFormed = true;
};

// Every byte must belong to a whole TLAU packet of 48 kHz stereo.
Decoded decode(const std::vector<uint8_t>& bytes) {
  Decoded d;
  PacketReader reader;
  reader.feed(bytes.data(), bytes.size());
  PacketReader::Packet p;
  while (reader.next(p)) {
    ++d.packets;
    if (p.header.magic != tiralo::kTlauMagic || p.header.sampleRate != 48000 ||
        p.header.channels != 2)
      d.wellFormed = false;
    for (size_t i = 0; i + 1 < p.samples.size(); i += 2) {
      d.left.push_back(p.samples[i]);
      d.right.push_back(p.samples[i + 1]);
    }
  }
  if (reader.corrupt() || reader.pending_bytes() != 0) d.wellFormed = false;
  return d;
}

class AppAudioTapFallback : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(desktop.ok()) << desktop.error(); }
  std::unique_ptr<ChildProcess> app(const std::vector<std::string>& args) {
    auto a = desktop.startApp(args);
    EXPECT_TRUE(a) << desktop.error();
    return a;
  }
  TestDesktop desktop;
};

// Catches wrong or missing status lines of the fallback (announced with "app", silent with
// a bare pid), packets of another application or rate, and a SIGTERM that does not end the
// capture with status 0 on a whole packet.
TEST_F(AppAudioTapFallback, CapturesTheApplicationThroughTheFallback) {
  auto target = app({"--name", "Tone Ä Player", "--tone", "440:0.4"});
  auto other = app({"--name", "Other", "--tone", "1000:0.4"});
  const std::string pid = std::to_string(target->pid());
  for (bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "capture app <pid>" : "capture <pid>");
    std::vector<std::string> args = {"capture", pid};
    if (announced) args.insert(args.begin() + 1, "app");
    ChildProcess p(kProgram, args);
    ASSERT_TRUE(p.waitForLine("READY: ", std::chrono::seconds(10))) << p.stderrText();
    // A second of audio after the links have settled.
    ASSERT_TRUE(p.waitForStdout([](const std::vector<uint8_t>& o) { return o.size() > 600000; },
                                std::chrono::seconds(10)));
    p.signal(SIGTERM);
    const auto exit = p.waitExit();
    EXPECT_TRUE(exit.exited && exit.code == 0) << p.stderrText();
    std::vector<std::string> want = {kUnsupported};
    if (announced)
      want.push_back("INFO: Falling back to ScreenCaptureKit audio tap for Tone Ä Player (PID " +
                     pid + ")...");
    want.push_back("READY: ScreenCaptureKit Audio Tap active for Tone Ä Player (PID " + pid +
                   ") at 48000 Hz Stereo Float32");
    EXPECT_EQ(texts(p), want);
    const Decoded d = decode(p.stdoutBytes());
    EXPECT_TRUE(d.wellFormed);
    ASSERT_GE(d.left.size(), 48000u);
    const std::vector<float> l(d.left.end() - 24000, d.left.end());
    const std::vector<float> r(d.right.end() - 24000, d.right.end());
    EXPECT_NEAR(levelAt(l, 440, 48000), 0.4, 0.05);
    EXPECT_NEAR(levelAt(r, 440, 48000), 0.4, 0.05);
    EXPECT_LT(levelAt(l, 1000, 48000), 0.01) << "another application is heard";
  }
}

// Catches the fallback's start failures ending any other way than with their own line and
// status 1: an application that plays nothing, a PID that is no application, no display.
TEST_F(AppAudioTapFallback, StartFailuresTable) {
  auto quiet = app({"--name", "Quiet Editor"});
  auto audioOnly = app({"--no-x", "--tone", "440"});
  const std::string quietPid = std::to_string(quiet->pid());
  struct Case {
    std::string pid;
    std::vector<std::string> unset;
    std::string last;
  };
  const std::vector<Case> cases = {
      {quietPid,
       {},
       "ERROR: Failed to start app capture: Quiet Editor (PID " + quietPid +
           ") has no audio output stream in PipeWire."},
      {"999999", {}, "ERROR: Target application (PID 999999) not found in shareable content."},
      {std::to_string(audioOnly->pid()), {"DISPLAY"}, "ERROR: No display found."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last);
    ChildProcess p(kProgram, {"capture", c.pid}, {}, c.unset);
    const auto exit = p.waitExit();
    EXPECT_TRUE(exit.exited && exit.code == 1) << p.stderrText();
    EXPECT_TRUE(p.stdoutBytes().empty());
    EXPECT_EQ(texts(p), (std::vector<std::string>{kUnsupported, c.last}));
  }
}

// Catches a server that goes away mid-capture leaving the program running silent instead
// of ending with its STREAM_STOPPED line and status 0, and a start without a server
// reported as anything but the start failure with its reason.
TEST_F(AppAudioTapFallback, ServerGoneEndsTheCapture) {
  auto target = app({"--name", "Target", "--tone", "440"});
  const std::string pid = std::to_string(target->pid());
  ChildProcess p(kProgram, {"capture", pid});
  ASSERT_TRUE(p.waitForLine("READY: ", std::chrono::seconds(10))) << p.stderrText();
  ASSERT_TRUE(p.waitForStdout([](const std::vector<uint8_t>& o) { return o.size() > 40000; },
                              std::chrono::seconds(10)));
  desktop.pw().stopDaemons();
  const auto exit = p.waitExit(std::chrono::seconds(10));
  EXPECT_TRUE(exit.exited && exit.code == 0) << p.stderrText();
  EXPECT_EQ(texts(p),
            (std::vector<std::string>{kUnsupported,
                                      "READY: ScreenCaptureKit Audio Tap active for Target (PID " +
                                          pid + ") at 48000 Hz Stereo Float32",
                                      "STREAM_STOPPED: The PipeWire server went away."}));

  ChildProcess again(kProgram, {"capture", pid});
  const auto second = again.waitExit();
  EXPECT_TRUE(second.exited && second.code == 1);
  const auto secondLines = texts(again);
  ASSERT_EQ(secondLines.size(), 2u) << again.stderrText();
  EXPECT_EQ(secondLines[1].rfind(
                "ERROR: Failed to start app capture: Cannot connect to the PipeWire server: ", 0),
            0u)
      << secondLines[1];
}

// Catches a program that outlives a host that stopped reading: the next packet write ends
// it by SIGPIPE, as the program leaves that signal at its default.
TEST_F(AppAudioTapFallback, ClosedReaderEndsTheCapture) {
  auto target = app({"--name", "Target", "--tone", "440"});
  ChildProcess p(kProgram, {"capture", std::to_string(target->pid())});
  ASSERT_TRUE(p.waitForLine("READY: ", std::chrono::seconds(10))) << p.stderrText();
  p.closeStdout();
  const auto exit = p.waitExit(std::chrono::seconds(5));
  EXPECT_TRUE(exit.signaled && exit.code == SIGPIPE) << p.stderrText();
}

}  // namespace
