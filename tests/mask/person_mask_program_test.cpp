// tiralo-person-mask as the host app sees it: TPM1 frames in, exact replies, log lines and
// exit statuses out. The stand-in vision service draws its masks from the frame's pixels
// (person = red channel, subject = green / 255), so every frame carries its expected mask.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <tuple>

#include "tests/support/ChildProcess.h"

namespace {

using tiralo::testing::ChildProcess;

struct Frame {
  uint32_t number, width, height;
  std::vector<uint8_t> rgba;
};

void put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint32_t get32(const std::vector<uint8_t>& b, size_t off) {
  return b[off] | b[off + 1] << 8 | b[off + 2] << 16 | static_cast<uint32_t>(b[off + 3]) << 24;
}

// A frame whose red channel follows person(x, y) and green channel subject(x, y).
Frame makeFrame(uint32_t number, uint32_t w, uint32_t h,
                const std::function<uint8_t(uint32_t, uint32_t)>& person,
                const std::function<uint8_t(uint32_t, uint32_t)>& subject = nullptr) {
  Frame f{number, w, h, std::vector<uint8_t>(size_t{w} * h * 4)};
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &f.rgba[(size_t{y} * w + x) * 4];
      p[0] = person(x, y);
      p[1] = subject ? subject(x, y) : static_cast<uint8_t>(x * 7 + y);
      p[2] = static_cast<uint8_t>(x ^ y);
      p[3] = 255;
    }
  return f;
}

std::vector<uint8_t> bytes(const Frame& f, uint32_t magic = 0x314D5054) {
  std::vector<uint8_t> b;
  put32(b, magic);
  put32(b, f.number);
  put32(b, f.width);
  put32(b, f.height);
  b.insert(b.end(), f.rgba.begin(), f.rgba.end());
  return b;
}

// The reply the helper owes for a frame when the subject mask is absent: the red channel.
std::vector<uint8_t> personReply(const Frame& f) {
  std::vector<uint8_t> b;
  put32(b, 0x314D5054);
  put32(b, f.number);
  put32(b, f.width);
  put32(b, f.height);
  for (size_t i = 0; i < size_t{f.width} * f.height; ++i) b.push_back(f.rgba[i * 4]);
  return b;
}

std::vector<uint8_t> emptyReply(uint32_t number) {
  std::vector<uint8_t> b;
  put32(b, 0x314D5054);
  put32(b, number);
  put32(b, 0);
  put32(b, 0);
  return b;
}

class PersonMaskProgram : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!scenario_.empty()) unlink(scenario_.c_str());
  }

  // Starts the stand-in helper on a scenario (JSON text).
  void start(const std::string& scenarioJson) {
    if (!scenario_.empty()) unlink(scenario_.c_str());
    char path[] = "/tmp/tiralo-mask-scenario-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, scenarioJson.data(), scenarioJson.size()),
              static_cast<ssize_t>(scenarioJson.size()));
    close(fd);
    scenario_ = path;
    ChildProcess::Options o;
    o.stdinPipe = true;
    o.env = {"TIRALO_SIM_SCENARIO=" + scenario_};
    child_ = std::make_unique<ChildProcess>();
    ASSERT_TRUE(child_->start(std::string(TIRALO_SIM_DIR) + "/tiralo-person-mask", {}, o));
  }

  // Writes all bytes; false if the helper went away first.
  bool send(const std::vector<uint8_t>& b) {
    size_t done = 0;
    while (done < b.size()) {
      ssize_t n = write(child_->stdinFd(), b.data() + done, b.size() - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // Sends everything, closes stdin, and waits for the exit.
  ChildProcess::Exit finish(const std::vector<uint8_t>& input) {
    send(input);
    child_->closeStdin();
    return child_->waitExit(std::chrono::seconds(20));
  }

  std::unique_ptr<ChildProcess> child_;
  std::string scenario_;
};

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

uint8_t pattern(uint32_t x, uint32_t y) { return static_cast<uint8_t>(x * 31 + y * 17); }

// Catches a lost or wrongly sized reply for the smallest and largest frames, and frame
// numbers not copied through at their extremes.
TEST_F(PersonMaskProgram, AnswersEachFrameAtItsOwnSizeAndNumber) {
  start(R"({"vision": {}})");
  const Frame frames[] = {makeFrame(0, 2, 2, pattern), makeFrame(0xFFFFFFFF, 1920, 1080, pattern),
                          makeFrame(7, 640, 360, pattern), makeFrame(8, 2, 1080, pattern),
                          makeFrame(9, 1920, 2, pattern)};
  std::vector<uint8_t> in, want;
  for (const auto& f : frames) {
    auto b = bytes(f);
    in.insert(in.end(), b.begin(), b.end());
    auto r = personReply(f);
    want.insert(want.end(), r.begin(), r.end());
  }
  const auto exit = finish(in);
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.code, 0);
  EXPECT_EQ(child_->stdoutBytes(), want);
  EXPECT_EQ(child_->stderrText(), "");
}

// Catches a size check that is off by one or lets a bad size read pixels or reply.
TEST_F(PersonMaskProgram, RejectsBadSizesWithStatus2) {
  const std::pair<uint32_t, uint32_t> sizes[] = {{1, 720}, {1921, 1080}, {1920, 1081},
                                                 {0, 0},   {2, 1},       {0xFFFFFFFF, 2}};
  for (auto [w, h] : sizes) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    start(R"({"vision": {}})");
    const Frame good = makeFrame(3, 4, 4, pattern);
    std::vector<uint8_t> bad;
    put32(bad, 0x314D5054);
    put32(bad, 4);
    put32(bad, w);
    put32(bad, h);
    // Stdin stays open: the helper must end on the header alone.
    send(cat({bytes(good), bad}));
    const auto exit = child_->waitExit(std::chrono::seconds(10));
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.code, 2);
    EXPECT_EQ(child_->stdoutBytes(), personReply(good));
    EXPECT_EQ(child_->stderrText(), "[tiralo-person-mask] bad frame size " + std::to_string(w) +
                                        "x" + std::to_string(h) + "\n");
    child_->closeStdin();
  }
}

// Catches a reply (or a non-zero status) for a frame cut short anywhere, and a log line then.
TEST_F(PersonMaskProgram, EndOfInputInsideAFrameEndsSilently) {
  const Frame good = makeFrame(1, 3, 2, pattern);
  const Frame cut = makeFrame(2, 20, 10, pattern);
  const auto cutBytes = bytes(cut);
  for (size_t keep :
       {size_t{0}, size_t{1}, size_t{8}, size_t{15}, size_t{16}, size_t{17}, cutBytes.size() - 1}) {
    SCOPED_TRACE(keep);
    start(R"({"vision": {}})");
    auto in = bytes(good);
    in.insert(in.end(), cutBytes.begin(), cutBytes.begin() + keep);
    const auto exit = finish(in);
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.code, 0);
    EXPECT_EQ(child_->stdoutBytes(), personReply(good));
    EXPECT_EQ(child_->stderrText(), "");
  }
}

// Catches a magic check skipped after the first frame, or a reply to the bad frame.
TEST_F(PersonMaskProgram, BadMagicAfterGoodFramesEndsWithStatus2) {
  start(R"({"vision": {}})");
  const Frame a = makeFrame(1, 4, 3, pattern), b = makeFrame(2, 5, 2, pattern);
  const Frame bad = makeFrame(3, 4, 3, pattern);
  send(cat({bytes(a), bytes(b), bytes(bad, 0x324D5054 /* "TPM2" */)}));
  const auto exit = child_->waitExit(std::chrono::seconds(10));
  EXPECT_EQ(exit.code, 2);
  EXPECT_EQ(child_->stdoutBytes(), cat({personReply(a), personReply(b)}));
  EXPECT_EQ(child_->stderrText(), "[tiralo-person-mask] bad frame header\n");
}

// Catches a vision failure that ends the helper, loses the frame number, or leaves state
// that spoils the next frame; a missing mask replies empty without a log line.
TEST_F(PersonMaskProgram, VisionFailureRepliesEmptyAndGoesOn) {
  start(R"({"vision": {"personErrors": {"1": "The model went away.\nSecond line"},
                       "personMissing": [3]}})");
  const Frame f0 = makeFrame(10, 6, 4, pattern), f1 = makeFrame(11, 6, 4, pattern),
              f2 = makeFrame(12, 8, 8, pattern), f3 = makeFrame(13, 8, 8, pattern),
              f4 = makeFrame(14, 6, 4, pattern);
  const auto exit = finish(cat({bytes(f0), bytes(f1), bytes(f2), bytes(f3), bytes(f4)}));
  EXPECT_EQ(exit.code, 0);
  EXPECT_EQ(child_->stdoutBytes(), cat({personReply(f0), emptyReply(11), personReply(f2),
                                        emptyReply(13), personReply(f4)}));
  EXPECT_EQ(child_->stderrText(),
            "[tiralo-person-mask] vision failed: The model went away. Second line\n");
}

// Catches a platform check that reads input first, or a wrong message or status.
TEST_F(PersonMaskProgram, UnsupportedPlatformExits3BeforeReading) {
  start(R"({"vision": {"supported": false}})");
  // Stdin stays open and holds a frame: the helper must not wait for or read it.
  send(bytes(makeFrame(1, 2, 2, pattern)));
  const auto exit = child_->waitExit(std::chrono::seconds(10));
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.code, 3);
  EXPECT_EQ(child_->stdoutBytes(), std::vector<uint8_t>{});
  EXPECT_EQ(child_->stderrText(), "[tiralo-person-mask] needs macOS 14 or later\n");
}

// Catches the subject mask not merged (or merged without reach): the person fills column 0
// of a 64 x 64 frame, the subject is 200 everywhere, so columns 1-10 get 200, 14 on get 0;
// a failed subject path leaves the person mask alone.
TEST_F(PersonMaskProgram, MergesSubjectNearThePerson) {
  start(R"({"vision": {"subject": {"channel": "green"}, "subjectFailures": [1]}})");
  auto person = [](uint32_t x, uint32_t) -> uint8_t { return x == 0 ? 255 : 0; };
  auto subject = [](uint32_t, uint32_t) -> uint8_t { return 200; };
  const Frame f = makeFrame(1, 64, 64, person, subject);
  const Frame g = makeFrame(2, 64, 64, person, subject);
  const auto exit = finish(cat({bytes(f), bytes(g)}));
  EXPECT_EQ(exit.code, 0);
  const auto out = child_->stdoutBytes();
  ASSERT_EQ(out.size(), 2 * (16 + 64 * 64u));
  for (uint32_t y = 0; y < 64; ++y) {
    const uint8_t* row = &out[16 + y * 64];
    EXPECT_EQ(row[0], 255);
    EXPECT_EQ(row[10], 200);
    EXPECT_EQ(row[12], 112);
    EXPECT_EQ(row[14], 0);
  }
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 16 + 4096, out.end()), personReply(g));
}

// Catches a person mask of another size not resampled to the frame, or a resampler that
// moves a flat level; and the conversion buffer kept at a stale size across size changes.
TEST_F(PersonMaskProgram, ResamplesServiceMasksToEachFrameSize) {
  start(R"({"vision": {"person": {"channel": "blue", "width": 256, "height": 144}}})");
  auto in = std::vector<uint8_t>();
  std::vector<Frame> frames;
  for (auto [w, h, level] :
       {std::tuple{1280u, 720u, 90}, std::tuple{2u, 2u, 7}, std::tuple{641u, 479u, 255}}) {
    Frame f{static_cast<uint32_t>(frames.size()), w, h, std::vector<uint8_t>(size_t{w} * h * 4, 1)};
    for (size_t i = 0; i < size_t{w} * h; ++i) f.rgba[i * 4 + 2] = static_cast<uint8_t>(level);
    frames.push_back(f);
  }
  for (const auto& f : frames) {
    auto b = bytes(f);
    in.insert(in.end(), b.begin(), b.end());
  }
  const auto exit = finish(in);
  EXPECT_EQ(exit.code, 0);
  const auto out = child_->stdoutBytes();
  size_t off = 0;
  for (const auto& f : frames) {
    ASSERT_GE(out.size(), off + 16 + size_t{f.width} * f.height);
    EXPECT_EQ(get32(out, off + 4), f.number);
    EXPECT_EQ(get32(out, off + 8), f.width);
    EXPECT_EQ(get32(out, off + 12), f.height);
    for (size_t i = 0; i < size_t{f.width} * f.height; ++i)
      ASSERT_EQ(out[off + 16 + i], f.rgba[2]) << f.width << "x" << f.height << " at " << i;
    off += 16 + size_t{f.width} * f.height;
  }
  EXPECT_EQ(off, out.size());
}

// Catches a helper that ignores SIGPIPE or loops on a failed write: once the host stops
// reading, the next reply ends the helper by SIGPIPE (its default action).
TEST_F(PersonMaskProgram, ClosedOutputEndsTheHelperAtItsNextWrite) {
  start(R"({"vision": {}})");
  child_->closeStdout();
  send(bytes(makeFrame(1, 64, 64, pattern)));
  const auto exit = child_->waitExit(std::chrono::seconds(10));
  EXPECT_TRUE(exit.signaled);
  EXPECT_EQ(exit.code, SIGPIPE);
}

}  // namespace
