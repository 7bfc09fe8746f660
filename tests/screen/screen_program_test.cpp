// tiralo-screen-capture as the host application sees it: the stand-in build run as a child
// process on scripted worlds; exact stdout bytes, status lines and exit statuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "screen/CaptureStreamHandler.h"
#include "tests/support/ChildProcess.h"

namespace tiralo {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

const std::string kProgram = std::string(TIRALO_SIM_DIR) + "/tiralo-screen-capture";
const std::string kWarning =
    "WARNING: the Tiralo application could not be identified in shareable content; Tiralo "
    "windows may appear in this capture\n";

struct Frame {
  uint32_t f[8];
  std::vector<uint8_t> luma, chroma;
};

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// Splits the stream into frames; false if it does not end on a frame boundary.
bool parseFrames(const std::vector<uint8_t>& bytes, std::vector<Frame>& frames) {
  size_t at = 0;
  while (at + 32 <= bytes.size()) {
    Frame fr;
    for (int i = 0; i < 8; ++i) fr.f[i] = le32(&bytes[at + 4 * i]);
    const size_t payload = fr.f[5];
    if (at + 32 + payload > bytes.size()) return false;
    fr.luma.assign(bytes.begin() + at + 32, bytes.begin() + at + 32 + fr.f[7]);
    fr.chroma.assign(bytes.begin() + at + 32 + fr.f[7], bytes.begin() + at + 32 + payload);
    frames.push_back(std::move(fr));
    at += 32 + payload;
  }
  return at == bytes.size();
}

// Two displays; 4321 is the host application (also owner of a window), 77 another program.
std::string world(const std::string& extra = "") {
  return R"({"displays": [{"id": 69, "width": 1512, "height": 982, "pixelWidth": 3024,
                           "pixelHeight": 1964},
                          {"id": 5, "width": 1920, "height": 1080}],
             "mainDisplay": 69,
             "applications": [{"pid": 4321, "bundleId": "audio.tiralo.app"},
                              {"pid": 77, "bundleId": "com.example.score"}],
             "windows": [{"id": 1, "owner": {"pid": 4321, "bundleId": "audio.tiralo.app"}},
                         {"id": 2}]
             )" +
         extra + "}";
}

class ScreenProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tiralo-screen-test-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override {
    for (const auto& f : files_) unlink(f.c_str());
    rmdir(dir_.c_str());
  }
  std::string scenario(const std::string& json) {
    std::string path = dir_ + "/scenario-" + std::to_string(files_.size()) + ".json";
    std::ofstream(path) << json;
    files_.push_back(path);
    return path;
  }
  std::unique_ptr<ChildProcess> run(const std::string& json, const std::vector<std::string>& args) {
    auto p = std::make_unique<ChildProcess>(
        kProgram, args, std::vector<std::string>{"TIRALO_SIM_SCENARIO=" + scenario(json)});
    EXPECT_TRUE(p->started());
    return p;
  }
  // Runs to the end; returns stdout as text.
  std::string finish(ChildProcess& p, int status, const std::string& stderrText) {
    const auto e = p.waitExit(10s);
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.code, status);
    EXPECT_EQ(p.stderrText(), stderrText);
    const auto out = p.stdoutBytes();
    return std::string(out.begin(), out.end());
  }
  std::string dir_;
  std::vector<std::string> files_;
};

// Catches a list line with other bytes (spaces, key order, main flag) or written on a failure.
TEST_F(ScreenProgram, ListMode) {
  auto p = run(world(), {"list-displays"});
  EXPECT_EQ(finish(*p, 0, ""),
            "[{\"id\":69,\"width\":1512,\"height\":982,\"isMain\":true},"
            "{\"id\":5,\"width\":1920,\"height\":1080,\"isMain\":false}]\n");
  p = run(world(), {"capture-display", "--display", "5", "list"});
  EXPECT_EQ(finish(*p, 0, "").substr(0, 9), "[{\"id\":69");
  p = run(R"({"contentError": "The user declined TCCs"})", {"list"});
  EXPECT_EQ(finish(*p, 1, "Error getting shareable content: The user declined TCCs\n"), "");
  p = run(R"({"noContent": true})", {"list"});
  EXPECT_EQ(finish(*p, 0, ""), "");
  p = run(R"({"displays": []})", {"list"});
  EXPECT_EQ(finish(*p, 0, ""), "[]\n");
}

// Catches a usage text with other bytes, on the wrong stream or with a failure status.
TEST_F(ScreenProgram, Usage) {
  const std::string usage =
      "Usage:\n  tiralo-screen-capture list-displays\n  tiralo-screen-capture capture-display "
      "[--display <id>] --app-pid <pid> [--fps <15|30>] [--width <w>] [--height <h>]\n";
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"help"}, {"--fps", "30"}}) {
    auto p = run(world(), args);
    EXPECT_EQ(finish(*p, 0, ""), usage);
  }
}

// Catches a failure that is not reported with its exact line and status 1, or that writes
// anything on stdout.
TEST_F(ScreenProgram, StartFailures) {
  struct Case {
    std::string json;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {R"({"contentError": "no permission"})",
       {"capture-display"},
       "Error retrieving shareable content: no permission\n"},
      {R"({"noContent": true})", {"capture"}, "No shareable content available.\n"},
      {R"({"displays": []})", {"capture", "--app-pid", "1"}, "No display found to capture.\n"},
      {world(R"(, "streamInitError": "output refused")"),
       {"capture-display", "--app-pid", "4321"},
       "Failed to initialize SCStream: output refused\n"},
      {world(R"(, "startError": "start refused")"),
       {"capture-display"},
       kWarning + "Failed to start SCStream capture: start refused\n"},
  };
  for (const auto& c : cases) {
    auto p = run(c.json, c.args);
    EXPECT_EQ(finish(*p, 1, c.err), "") << c.err;
  }
}

// Catches a READY line with the wrong display, size, rate, pid or reasons, a WARNING missing
// or written when the host application was found.
TEST_F(ScreenProgram, ReadyLine) {
  const std::string idle = R"(, "samples": [])";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"capture-display", "--app-pid", "4321", "--fps", "30"},
       "READY: ScreenCaptureKit capture active for display 69 (3024x1964 @ 30fps, excluding "
       "Tiralo application pid 4321, identified by pid)\n"},
      {{"capture-display"},
       kWarning + "READY: ScreenCaptureKit capture active for display 69 (3024x1964 @ 15fps, "
                  "excluding Tiralo application pid 0, identified by nothing)\n"},
      {{"capture", "1", "--width", "1281", "--bundle-id", "COM.example.Score"},
       "READY: ScreenCaptureKit capture active for display 5 (1280x720 @ 15fps, excluding "
       "Tiralo application pid 0, identified by bundle-id)\n"},
      {{"capture", "--display", "7", "--app-pid", "999", "--fps", "0"},
       kWarning + "READY: ScreenCaptureKit capture active for display 69 (3024x1964 @ 15fps, "
                  "excluding Tiralo application pid 999, identified by nothing)\n"},
  };
  for (const auto& c : cases) {
    auto p = run(world(idle), c.args);
    ASSERT_TRUE(p->waitForLine("READY: ", 5s)) << c.err;
    p->signal(SIGTERM);
    p->waitExit(5s);
    EXPECT_EQ(p->stderrText(), c.err);
    EXPECT_EQ(p->stdoutSize(), 0u);
  }
}

// Catches frames written closer than 85 % of the interval, dropped samples that still reach
// stdout, timestamps not from the media clock, and planes not sent with their strides.
TEST_F(ScreenProgram, FramesPacedAndWhole) {
  // 30 fps: threshold 28.3 ms. Media clock starts at 500000 ms.
  auto p = run(
      world(R"(, "clockStartMs": 500000, "strideAlign": 64,
      "samples": [{"atMs": 0}, {"atMs": 25}, {"atMs": 30}, {"atMs": 58}, {"atMs": 59},
                  {"atMs": 100, "type": "audio"}, {"atMs": 110, "valid": false},
                  {"atMs": 120, "image": false}, {"atMs": 130, "planes": 3},
                  {"atMs": 140, "missingPlane": 1}, {"atMs": 150}],
      "stopAtMs": 300, "stopError": "Display disconnected")"),
      {"capture-display", "--app-pid", "4321", "--fps", "30", "--width", "100", "--display", "5"});
  const std::string out = finish(
      *p, 1,
      "READY: ScreenCaptureKit capture active for display 5 (100x56 @ 30fps, excluding Tiralo "
      "application pid 4321, identified by pid)\n"
      "ScreenCaptureKit stream stopped with error: Display disconnected\n");
  std::vector<Frame> frames;
  ASSERT_TRUE(parseFrames(std::vector<uint8_t>(out.begin(), out.end()), frames));
  const uint32_t times[] = {500000, 500030, 500059, 500150};
  ASSERT_EQ(frames.size(), 4u);
  for (size_t i = 0; i < frames.size(); ++i) {
    const auto& f = frames[i].f;
    EXPECT_EQ(f[0], screen::kFrameMagic);
    EXPECT_EQ(f[1], 100u);
    EXPECT_EQ(f[2], 56u);
    EXPECT_EQ(f[3], 128u);
    EXPECT_EQ(f[4], 128u);
    EXPECT_EQ(f[7], 56u * 128);
    EXPECT_EQ(f[5], 56u * 128 + 28 * 128);
    EXPECT_NEAR(f[6], times[i], 1) << i;  // the clock's seconds x 1000, truncated
    // Row padding travels with the rows.
    EXPECT_EQ(frames[i].luma[99], frames[i].luma[0]);
    EXPECT_EQ(frames[i].luma[100], 0);
    EXPECT_EQ(frames[i].chroma[0], 128);
  }
}

// Catches a closed reader or a closed stdout that does not end the capture with status 0 and no
// message.
TEST_F(ScreenProgram, ReaderGoneEndsWithZero) {
  const std::string endless = world(R"(, "samples": [{"atMs": 0, "everyMs": 40, "count": -1}])");
  auto p = run(endless, {"capture-display", "--app-pid", "4321", "--fps", "30"});
  ASSERT_TRUE(
      p->waitForStdout([](const std::vector<uint8_t>& b) { return b.size() > 100000; }, 5s));
  p->closeStdout();
  const auto e = p->waitExit(5s);
  EXPECT_TRUE(e.exited);
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(p->stderrText().find("stopped"), std::string::npos);

  // Started with standard output closed: descriptor 1 is /dev/null from the start, so no
  // descriptor the program opens later can take its place and receive frames; the capture
  // runs as usual until it is stopped.
  ChildProcess q;
  ChildProcess::Options o;
  o.env = {"TIRALO_SIM_SCENARIO=" + scenario(endless)};
  ASSERT_TRUE(q.startForked(
      [&] {
        close(1);
        const char* argv[] = {kProgram.c_str(), "capture-display", nullptr};
        execv(kProgram.c_str(), const_cast<char**>(argv));
        _exit(127);
      },
      o));
  ASSERT_TRUE(q.waitForLine("READY:", 5s).has_value()) << q.stderrText();
  q.signal(SIGTERM);
  const auto e2 = q.waitExit(5s);
  EXPECT_TRUE(e2.signaled);
  EXPECT_EQ(e2.code, SIGTERM);
}

}  // namespace
}  // namespace tiralo
