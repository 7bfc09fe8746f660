// The protocol as the host application sees it, through a host that negates samples
// (tests/pluginhost/echo_host.cpp): exact frames, ERROR lines and exit statuses.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "tests/pluginhost/FrameStream.h"
#include "tests/support/ChildProcess.h"

using namespace tiralo::testing;
using namespace tiralo::pluginhost;
using namespace std::chrono_literals;

namespace {

class EchoHost : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    ChildProcess::Options o;
    o.stdinPipe = true;
    ASSERT_TRUE(child.start(TIRALO_ECHO_HOST, {}, o));
    ASSERT_TRUE(child.waitForLine("READY "));
  }
  std::vector<ParsedFrame> framesWhen(size_t count) {
    std::vector<ParsedFrame> frames;
    child.waitForStdout(
        [&](const std::vector<uint8_t>& b) {
          bool ok = false;
          frames = parseFrames(b, &ok);
          return frames.size() >= count;
        },
        5s);
    return frames;
  }
  ChildProcess child;
};

}  // namespace

// Word 1 and word 3 come back unchanged and every frame gets exactly one reply, in order.
TEST_F(EchoHost, RepliesCopyTheHeader) {
  writeBytes(child.stdinFd(), pcmFrame({0.5f, -0.25f}, 77));
  std::vector<float> big(4096 * 2, 1.f);
  writeBytes(child.stdinFd(), pcmFrame(big, 0xdeadbeef));
  auto frames = framesWhen(2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].header.magic, pcmMagic);
  EXPECT_EQ(frames[0].header.word1, 77u);
  EXPECT_EQ(frames[0].header.word3, 2u);
  EXPECT_EQ(frames[0].samples(), (std::vector<float>{-0.5f, 0.25f}));
  EXPECT_EQ(frames[1].header.word1, 0xdeadbeefu);
  EXPECT_EQ(frames[1].header.word2, 4096u);
  child.closeStdin();
  auto exit = child.waitExit();
  EXPECT_EQ(exit.code, 0);
  EXPECT_EQ(child.stderrText().find("ERROR"), std::string::npos);
}

// Each malformed header ends the program with exactly one ERROR line and status 2, and no
// reply for it.
TEST(EchoHostFailures, FatalFramesEndWithStatus2) {
  signal(SIGPIPE, SIG_IGN);
  struct Case {
    std::vector<uint8_t> frame;
    const char* line;
  } cases[] = {
      {frameBytes(pcmMagic, 0, 0, 2), "ERROR bad frame header"},
      {frameBytes(pcmMagic, 0, 4097, 2), "ERROR bad frame header"},
      {frameBytes(pcmMagic, 0, 4, 1), "ERROR bad frame header"},
      {frameBytes(0x12345678, 0, 4, 2), "ERROR bad frame header"},
      {frameBytes(controlMagic, 0, maxControlBytes + 1, 0), "ERROR oversized command"},
  };
  for (auto& c : cases) {
    ChildProcess child;
    ChildProcess::Options o;
    o.stdinPipe = true;
    ASSERT_TRUE(child.start(TIRALO_ECHO_HOST, {}, o));
    writeBytes(child.stdinFd(), pcmFrame({1.f, 1.f}));
    writeBytes(child.stdinFd(), c.frame);
    auto exit = child.waitExit();
    EXPECT_EQ(exit.code, 2) << c.line;
    auto lines = child.lines();
    ASSERT_EQ(lines.size(), 2u) << c.line;
    EXPECT_EQ(lines[1].text, c.line);
    EXPECT_EQ(child.stdoutSize(), 16u + 8u) << c.line;
  }
}

// Ignored control frames produce nothing; a 1,600,000-byte command is taken; "getState"
// answers carry the id (0 without one); end of input mid-payload is a silent status 0.
TEST_F(EchoHost, ControlFramesAndEndMidPayload) {
  writeBytes(child.stdinFd(), controlFrame(""));
  writeBytes(child.stdinFd(), controlFrame("[\"cmd\"]"));
  writeBytes(child.stdinFd(), controlFrame("\"getState\""));
  std::string big = "{\"cmd\":\"nothing\",\"pad\":\"";
  big += std::string(maxControlBytes - big.size() - 2, 'x') + "\"}";
  writeBytes(child.stdinFd(), controlFrame(big));
  writeBytes(child.stdinFd(), controlFrame("{\"cmd\":\"getState\",\"id\":7}"));
  writeBytes(child.stdinFd(), controlFrame("{\"cmd\":\"getState\"}"));
  auto frames = framesWhen(2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(frames[0].text()),
            nlohmann::json::parse(R"({"event":"state","state":"AAAA","id":7})"));
  EXPECT_EQ(nlohmann::json::parse(frames[1].text())["id"], 0);
  EXPECT_EQ(frames[0].header.word1, 0u);
  EXPECT_EQ(frames[0].header.word2, frames[0].payload.size());
  auto half = pcmFrame(std::vector<float>(512, 0.f));
  half.resize(16 + 100);
  writeBytes(child.stdinFd(), half);
  child.closeStdin();
  auto exit = child.waitExit();
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.code, 0);
  EXPECT_EQ(child.lines().size(), 1u);  // READY only
  EXPECT_EQ(child.stdoutSize(), 16u * 2 + frames[0].payload.size() + frames[1].payload.size());
}

// Events written while replies stream out land between frames, never inside one.
TEST_F(EchoHost, EventsBetweenReplies) {
  std::vector<float> block(4096 * 2, 0.125f);
  auto pcm = pcmFrame(block);
  auto cmd = controlFrame("{\"cmd\":\"getState\",\"id\":1}");
  for (int i = 0; i < 100; ++i) {
    writeBytes(child.stdinFd(), cmd);
    writeBytes(child.stdinFd(), pcm);
  }
  auto frames = framesWhen(200);
  bool ok = false;
  parseFrames(child.stdoutBytes(), &ok);
  EXPECT_TRUE(ok);
  ASSERT_EQ(frames.size(), 200u);
  int replies = 0;
  for (auto& f : frames) {
    if (f.header.magic != pcmMagic) continue;
    ++replies;
    EXPECT_EQ(f.samples()[8191], -0.125f);
  }
  EXPECT_EQ(replies, 100);
}
