// The shipped tiralo-screen-capture on a private Xvfb with two RandR monitors and test windows
// of chosen colours, classes and owners: the list, display choice, the picture decoded back from
// NV12 with the host application's windows left out, scaling, pacing, a closed reader and a
// server that dies.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <mutex>
#include <regex>

#include "screen/CaptureStreamHandler.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/XvfbSession.h"

namespace tiralo {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::XvfbSession;

const std::string kProgram = std::string(TIRALO_BIN_DIR) + "/tiralo-screen-capture";

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

struct Rgb {
  int r, g, b;
};

// Collects the frame stream as it arrives: every header, and the planes of the latest frame.
class Frames {
 public:
  void feed(const uint8_t* p, size_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    buf_.insert(buf_.end(), p, p + n);
    size_t at = 0;
    while (buf_.size() - at >= 32) {
      uint32_t h[8];
      for (int i = 0; i < 8; ++i) h[i] = le32(&buf_[at + 4 * i]);
      if (buf_.size() - at < 32 + size_t(h[5])) break;
      headers_.push_back({h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7]});
      last_.assign(buf_.begin() + at + 32, buf_.begin() + at + 32 + h[5]);
      at += 32 + h[5];
    }
    buf_.erase(buf_.begin(), buf_.begin() + at);
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu_);
    return headers_.size();
  }
  std::vector<std::vector<uint32_t>> headers() {
    std::lock_guard<std::mutex> lock(mu_);
    return headers_;
  }
  // The colour at (x, y) of the latest frame, decoded with the matrix the size calls for.
  Rgb at(int x, int y) {
    std::lock_guard<std::mutex> lock(mu_);
    const auto& h = headers_.back();
    const uint32_t w = h[1], ht = h[2], ys = h[3], cs = h[4], yl = h[7];
    const bool hd = w >= 1280 || ht >= 720;
    const double Y = 1.164 * (last_[size_t(y) * ys + x] - 16);
    const double cb = last_[yl + size_t(y / 2) * cs + (x / 2) * 2] - 128.0;
    const double cr = last_[yl + size_t(y / 2) * cs + (x / 2) * 2 + 1] - 128.0;
    auto clamp = [](double v) { return int(std::lround(std::min(255.0, std::max(0.0, v)))); };
    if (hd)
      return {clamp(Y + 1.793 * cr), clamp(Y - 0.213 * cb - 0.533 * cr), clamp(Y + 2.112 * cb)};
    return {clamp(Y + 1.596 * cr), clamp(Y - 0.391 * cb - 0.813 * cr), clamp(Y + 2.018 * cb)};
  }

 private:
  std::mutex mu_;
  std::vector<uint8_t> buf_, last_;
  std::vector<std::vector<uint32_t>> headers_;
};

::testing::AssertionResult near(Rgb got, uint32_t want, int tol = 12) {
  const int r = want >> 16 & 0xff, g = want >> 8 & 0xff, b = want & 0xff;
  if (std::abs(got.r - r) <= tol && std::abs(got.g - g) <= tol && std::abs(got.b - b) <= tol)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << got.r << "," << got.g << "," << got.b
                                       << " want " << r << "," << g << "," << b;
}

// One Xvfb 3840 x 1080 split into monitors LEFT and RIGHT, shared by the tests of this suite.
class ScreenX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    XvfbSession::Options o;
    o.width = 3840;
    o.height = 1080;
    xvfb_ = new XvfbSession(o);
    ASSERT_TRUE(xvfb_->ok()) << xvfb_->error();
    ASSERT_EQ(xvfb_->run("xrandr --setmonitor LEFT 1920/508x1080/286+0+0 screen && "
                         "xrandr --setmonitor RIGHT 1920/508x1080/286+1920+0 none"),
              0);
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(xvfb_ && xvfb_->ok()); }
  void TearDown() override {
    for (auto& w : windows_) w->closeStdin();
    for (auto& w : windows_) w->waitExit(5s);
    windows_.clear();
  }

  // Starts a test window and waits until it is on screen.
  ChildProcess& window(const std::vector<std::string>& args) {
    auto p = std::make_unique<ChildProcess>();
    ChildProcess::Options o;
    o.stdinPipe = true;
    EXPECT_TRUE(p->start(X_TEST_WINDOW, args, o));
    EXPECT_TRUE(p->waitForStdout(
        [](const std::vector<uint8_t>& b) {
          return std::string(b.begin(), b.end()).find('\n') != std::string::npos;
        },
        10s));
    windows_.push_back(std::move(p));
    return *windows_.back();
  }

  std::unique_ptr<ChildProcess> capture(const std::vector<std::string>& args, Frames& frames) {
    auto p = std::make_unique<ChildProcess>();
    ChildProcess::Options o;
    o.onStdout = [&frames](const uint8_t* d, size_t n, ChildProcess::Clock::time_point) {
      frames.feed(d, n);
    };
    EXPECT_TRUE(p->start(kProgram, args, o));
    return p;
  }

  static bool waitFrames(Frames& f, size_t n, std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (f.count() >= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::string list() {
    ChildProcess p(kProgram, {"list-displays"});
    const auto e = p.waitExit(10s);
    EXPECT_EQ(e.code, 0);
    const auto out = p.stdoutBytes();
    return std::string(out.begin(), out.end());
  }

  static XvfbSession* xvfb_;
  std::vector<std::unique_ptr<ChildProcess>> windows_;
};
XvfbSession* ScreenX11::xvfb_ = nullptr;

std::vector<uint32_t> ids(const std::string& json) {
  std::vector<uint32_t> out;
  std::regex re("\\{\"id\":(\\d+),");
  for (auto it = std::sregex_iterator(json.begin(), json.end(), re); it != std::sregex_iterator();
       ++it)
    out.push_back(uint32_t(std::stoul((*it)[1])));
  return out;
}

// Catches monitors missing, in the wrong order, with the wrong size or main flag, and the
// display choice by identifier, index and main fallback getting the monitors wrong.
TEST_F(ScreenX11, ListAndDisplayChoice) {
  const std::string json = list();
  const auto id = ids(json);
  ASSERT_EQ(id.size(), 2u) << json;
  EXPECT_EQ(json, "[{\"id\":" + std::to_string(id[0]) +
                      ",\"width\":1920,\"height\":1080,\"isMain\":true},{\"id\":" +
                      std::to_string(id[1]) +
                      ",\"width\":1920,\"height\":1080,\"isMain\":false}]\n");
  window({"--geometry", "300x200+2000+100", "--color", "0000ff", "--pid", "4321"});
  struct Case {
    std::vector<std::string> args;
    uint32_t display;
  } cases[] = {
      {{"--display", std::to_string(id[1])}, id[1]},
      {{"--display", "1"}, id[1]},  // no monitor has identifier 1: index 1
      {{"--display", "7"}, id[0]},  // neither: the main display
      {{std::to_string(id[1])}, id[1]},
      {{}, id[0]},
  };
  for (const auto& c : cases) {
    Frames f;
    std::vector<std::string> args = {"capture-display", "--app-pid", "999999", "--fps", "30"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto p = capture(args, f);
    ChildProcess::Line ready;
    ASSERT_TRUE(p->waitForLine("READY: ", ready, 10s));
    EXPECT_EQ(ready.text, "READY: ScreenCaptureKit capture active for display " +
                              std::to_string(c.display) +
                              " (1920x1080 @ 30fps, excluding Tiralo application pid 999999, "
                              "identified by nothing)");
    EXPECT_NE(p->stderrText().find("WARNING: the Tiralo application could not be identified"),
              std::string::npos);
    ASSERT_TRUE(waitFrames(f, 1));
    // The blue window lies on RIGHT at (80, 100) of that monitor.
    if (c.display == id[1])
      EXPECT_TRUE(near(f.at(200, 200), 0x0000ff));
    else
      EXPECT_TRUE(near(f.at(200, 200), 0x000000));
    p->signal(SIGTERM);
    p->waitExit(5s);
  }
}

// Catches excluded windows left in the picture or cut out as holes, included windows missing,
// owners not found without _NET_WM_PID (X-Resource) or by class in any case, and an application
// excluded more than once.
TEST_F(ScreenX11, ExcludedWindowsShowWhatIsBehind) {
  window(
      {"--geometry", "400x300+100+100", "--color", "ff0000", "--class", "Score", "--pid", "1111"});
  window({"--geometry", "200x200+200+150", "--color", "00ff00", "--class", "Tiralo", "--pid",
          "4321", "--warp", "3800,1000"});
  auto& noPid = window({"--geometry", "300x100+250+350", "--color", "ffff00", "--class", "Meter"});
  window({"--geometry", "100x100+1000+500", "--color", "00ffff", "--class", "Other"});
  const std::string meterPid = std::to_string(noPid.pid());
  struct Case {
    std::vector<std::string> args;
    std::string reasons;
    uint32_t atGreen;         // the colour at the middle of the green window (300, 250)
    uint32_t atMeter;         // where only the meter window is (500, 420)
    uint32_t atMeterOverRed;  // meter over red (300, 370)
  } cases[] = {
      {{"--app-pid", "4321"}, "pid", 0xff0000, 0xffff00, 0xffff00},
      {{"--bundle-id", "tIRALO"}, "bundle-id", 0xff0000, 0xffff00, 0xffff00},
      {{"--app-pid", "4321", "--bundle-id", "tiralo"}, "pid", 0xff0000, 0xffff00, 0xffff00},
      {{"--app-pid", meterPid}, "pid", 0x00ff00, 0x000000, 0xff0000},
      {{"--app-pid", meterPid, "--bundle-id", "tiralo"},
       "pid+bundle-id",
       0xff0000,
       0x000000,
       0xff0000},
  };
  for (const auto& c : cases) {
    Frames f;
    std::vector<std::string> args = {"capture-display", "--fps", "30"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto p = capture(args, f);
    ChildProcess::Line ready;
    ASSERT_TRUE(p->waitForLine("READY: ", ready, 10s));
    EXPECT_NE(ready.text.find(", identified by " + c.reasons + ")"), std::string::npos)
        << ready.text;
    ASSERT_TRUE(waitFrames(f, 1));
    EXPECT_TRUE(near(f.at(300, 250), c.atGreen)) << c.reasons;
    EXPECT_TRUE(near(f.at(500, 420), c.atMeter)) << c.reasons;
    EXPECT_TRUE(near(f.at(300, 370), c.atMeterOverRed)) << c.reasons;
    EXPECT_TRUE(near(f.at(150, 120), 0xff0000)) << c.reasons;   // red, nothing over it
    EXPECT_TRUE(near(f.at(1050, 550), 0x00ffff)) << c.reasons;  // an unrelated window
    EXPECT_TRUE(near(f.at(1500, 900), 0x000000)) << c.reasons;  // the bare root
    p->signal(SIGTERM);
    p->waitExit(5s);
  }
}

// Catches the root under an excluded window painted black although a wallpaper is published.
TEST_F(ScreenX11, WallpaperShowsUnderExcludedWindows) {
  window({"--root-pixmap", "--color", "806040"});
  window({"--geometry", "300x200+100+100", "--color", "00ff00", "--pid", "4321", "--warp",
          "3800,1000"});
  Frames f;
  auto p = capture({"capture-display", "--app-pid", "4321", "--fps", "30"}, f);
  ASSERT_TRUE(p->waitForLine("READY: ", 10s));
  ASSERT_TRUE(waitFrames(f, 1));
  EXPECT_TRUE(near(f.at(250, 200), 0x806040));
  EXPECT_TRUE(near(f.at(1000, 800), 0x806040));
  p->signal(SIGTERM);
  p->waitExit(5s);
}

// Catches a window the host application opens after the capture started staying in the picture.
TEST_F(ScreenX11, LaterWindowsOfTheHostAreLeftOut) {
  window({"--geometry", "600x400+100+100", "--color", "ff0000", "--warp", "3800,1000"});
  window({"--geometry", "100x100+1000+100", "--color", "00ff00", "--pid", "4321"});
  Frames f;
  auto p = capture({"capture-display", "--app-pid", "4321", "--fps", "30"}, f);
  ASSERT_TRUE(p->waitForLine("READY: ", 10s));
  ASSERT_TRUE(waitFrames(f, 1));
  EXPECT_TRUE(near(f.at(1050, 150), 0x000000));
  window({"--geometry", "200x200+200+200", "--color", "ff00ff", "--pid", "4321"});
  window({"--geometry", "100x100+500+150", "--color", "0000ff", "--pid", "77"});
  // The frames after both windows mapped: the host's new window shows the red behind it, the
  // other program's new window is there.
  const size_t seen = f.count();
  ASSERT_TRUE(waitFrames(f, seen + 2));
  EXPECT_TRUE(near(f.at(300, 300), 0xff0000));
  EXPECT_TRUE(near(f.at(550, 200), 0x0000ff));
  p->signal(SIGTERM);
  p->waitExit(5s);
}

// Catches a picture without the cursor and a cursor left where it was after the pointer moved.
TEST_F(ScreenX11, CursorIsDrawnIn) {
  window({"--geometry", "400x400+100+100", "--color", "ffffff", "--warp", "300,300"});
  Frames f;
  auto p = capture({"capture-display", "--app-pid", "1", "--fps", "30"}, f);
  ASSERT_TRUE(p->waitForLine("READY: ", 10s));
  ASSERT_TRUE(waitFrames(f, 1));
  auto darkNear = [&](int cx, int cy) {
    int dark = 0;
    for (int y = cy - 8; y <= cy + 8; ++y)
      for (int x = cx - 8; x <= cx + 8; ++x) dark += f.at(x, y).r < 100;
    return dark;
  };
  EXPECT_GT(darkNear(300, 300), 5);  // Xvfb's default cursor: a black X over the white window
  EXPECT_EQ(darkNear(400, 200), 0);
  // Move the pointer: the cursor follows in the frames after it.
  const size_t before = f.count();
  window({"--geometry", "10x10+3000+1000", "--color", "000000", "--warp", "400,200"});
  ASSERT_TRUE(waitFrames(f, before + 2));
  EXPECT_GT(darkNear(400, 200), 5);
  EXPECT_EQ(darkNear(300, 300), 0);
  p->signal(SIGTERM);
  p->waitExit(5s);
}

// Catches host windows missed under a reparenting window manager: the top-level is the manager's
// frame (its own process), the host's client window with WM_STATE sits inside it, and a client
// without _NET_WM_PID is known only through X-Resource.
TEST(ScreenX11WindowManager, FramedHostWindowsAreLeftOut) {
  XvfbSession::Options o;
  o.width = 1280;
  o.height = 720;
  XvfbSession x(o);
  ASSERT_TRUE(x.ok()) << x.error();
  char rc[] = "/tmp/tiralo-twmrc-XXXXXX";
  const int fd = mkstemp(rc);
  ASSERT_GE(fd, 0);
  // Xvfb has only its built-in fonts; twm ends at start-up without a font it can open.
  std::string conf = "UsePPosition \"on\"\nRandomPlacement\n";
  for (const char* f : {"TitleFont", "ResizeFont", "MenuFont", "IconFont", "IconManagerFont"})
    conf += std::string(f) + " \"fixed\"\n";
  ASSERT_EQ(write(fd, conf.data(), conf.size()), ssize_t(conf.size()));
  close(fd);
  ChildProcess wm("/usr/bin/twm", {"-f", rc});
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(wm.running()) << "twm did not start (is the twm package installed?)";
  std::vector<std::unique_ptr<ChildProcess>> wins;
  auto window = [&](const std::vector<std::string>& args) {
    auto p = std::make_unique<ChildProcess>();
    ChildProcess::Options opt;
    opt.stdinPipe = true;
    EXPECT_TRUE(p->start(X_TEST_WINDOW, args, opt));
    EXPECT_TRUE(p->waitForStdout([](const std::vector<uint8_t>& b) { return !b.empty(); }, 10s));
    wins.push_back(std::move(p));
    return wins.back()->pid();
  };
  window({"--managed", "--geometry", "500x400+50+50", "--color", "ff0000", "--warp", "1200,700"});
  const pid_t host = window(
      {"--managed", "--geometry", "200x150+150+150", "--color", "00ff00", "--class", "Tiralo"});
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(wm.running()) << wm.stderrText();
  // The manager framed the windows: the root's children are its frames, not the clients.
  std::string tree;
  x.run("xwininfo -root -children", &tree);
  EXPECT_EQ(tree.find("\"x-test-window\""), std::string::npos) << tree;
  Frames f;
  ChildProcess p;
  ChildProcess::Options opt;
  opt.onStdout = [&f](const uint8_t* d, size_t n, ChildProcess::Clock::time_point) {
    f.feed(d, n);
  };
  ASSERT_TRUE(p.start(kProgram,
                      {"capture-display", "--app-pid", std::to_string(host), "--fps", "30"}, opt));
  ChildProcess::Line ready;
  ASSERT_TRUE(p.waitForLine("READY: ", ready, 10s));
  EXPECT_NE(ready.text.find("identified by pid)"), std::string::npos) << ready.text;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (f.count() < 1 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  ASSERT_GE(f.count(), 1u);
  // The middle of the host's window (wherever the frame put it, give or take a title bar).
  EXPECT_TRUE(near(f.at(250, 240), 0xff0000));
  EXPECT_TRUE(near(f.at(100, 400), 0xff0000));
  p.signal(SIGTERM);
  p.waitExit(5s);
  for (auto& w : wins) w->closeStdin();
  for (auto& w : wins) w->waitExit(5s);
  wm.signal(SIGTERM);
  wm.waitExit(5s);
  unlink(rc);
}

// Catches a server without RandR monitors listing nothing instead of its one screen.
TEST(ScreenX11NoRandr, TheScreenIsTheDisplay) {
  XvfbSession::Options o;
  o.width = 800;
  o.height = 600;
  o.extra = {"-extension", "RANDR"};
  XvfbSession x(o);
  ASSERT_TRUE(x.ok()) << x.error();
  ChildProcess p(kProgram, {"list-displays"});
  const auto e = p.waitExit(10s);
  EXPECT_EQ(e.code, 0);
  const auto out = p.stdoutBytes();
  EXPECT_EQ(std::string(out.begin(), out.end()),
            "[{\"id\":1,\"width\":800,\"height\":600,\"isMain\":true}]\n");
}

// Catches output sizes other than the scaled, even ones, strides that do not cover a row, the
// wrong colour matrix for the size, and a picture not scaled as a whole.
TEST_F(ScreenX11, Scaling) {
  window({"--geometry", "960x540+0+0", "--color", "ff8000", "--warp", "3800,1000"});
  window({"--geometry", "960x540+960+540", "--color", "2040c0"});
  struct Case {
    std::vector<std::string> args;
    uint32_t w, h;
  } cases[] = {
      {{}, 1920, 1080},
      {{"--width", "1281"}, 1280, 720},
      {{"--height", "721"}, 1282, 720},
      {{"--width", "961"}, 960, 540},
      {{"--width", "101", "--height", "4000"}, 100, 56},
      {{"--width", "1"}, 2, 2},
  };
  for (const auto& c : cases) {
    Frames f;
    std::vector<std::string> args = {"capture-display", "--app-pid", "1", "--display", "0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto p = capture(args, f);
    ChildProcess::Line ready;
    ASSERT_TRUE(p->waitForLine("READY: ", ready, 10s));
    EXPECT_NE(ready.text.find("(" + std::to_string(c.w) + "x" + std::to_string(c.h) + " @ 15fps"),
              std::string::npos)
        << ready.text;
    ASSERT_TRUE(waitFrames(f, 1));
    const auto h = f.headers().front();
    EXPECT_EQ(h[0], screen::kFrameMagic);
    EXPECT_EQ(h[1], c.w);
    EXPECT_EQ(h[2], c.h);
    EXPECT_GE(h[3], c.w);
    EXPECT_GE(h[4], c.w);
    EXPECT_EQ(h[7], h[3] * c.h);
    EXPECT_EQ(h[5], h[7] + h[4] * (c.h / 2));
    if (c.w >= 100) {
      EXPECT_TRUE(near(f.at(c.w / 4, c.h / 4), 0xff8000)) << c.w;
      EXPECT_TRUE(near(f.at(3 * c.w / 4, 3 * c.h / 4), 0x2040c0)) << c.w;
      EXPECT_TRUE(near(f.at(3 * c.w / 4, c.h / 4), 0x000000)) << c.w;
    }
    p->signal(SIGTERM);
    p->waitExit(5s);
  }
}

// Catches frames faster than the rate, frames made while nothing changes, and a closed reader
// that does not end the capture with status 0.
TEST_F(ScreenX11, RateAndClosedReader) {
  window({"--geometry", "200x200+100+100", "--color", "ff0000", "--warp", "3800,1000"});
  {
    Frames f;
    auto p = capture({"capture-display", "--fps", "30", "--width", "640"}, f);
    ASSERT_TRUE(p->waitForLine("READY: ", 10s));
    std::this_thread::sleep_for(2500ms);
    // Nothing changes: the first frame and one a second.
    EXPECT_GE(f.count(), 2u);
    EXPECT_LE(f.count(), 4u);
    p->signal(SIGTERM);
    p->waitExit(5s);
  }
  window({"--geometry", "100x100+500+500", "--color", "00ff00", "--color2", "0000ff", "--every-ms",
          "5"});
  Frames f;
  auto p = capture({"capture-display", "--fps", "30", "--width", "640"}, f);
  ASSERT_TRUE(p->waitForLine("READY: ", 10s));
  ASSERT_TRUE(waitFrames(f, 20));
  const auto hs = f.headers();
  for (size_t i = 1; i < hs.size(); ++i)
    EXPECT_GE(uint32_t(hs[i][6] - hs[i - 1][6]), 28u) << i;  // 85 % of 33.3 ms
  p->closeStdout();
  const auto e = p->waitExit(5s);
  EXPECT_TRUE(e.exited);
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(p->stderrText().find("stopped"), std::string::npos);
}

// Catches a capture that hangs, spins or ends silently when its X server dies.
TEST(ScreenX11Death, ServerDiesEndsWithStopLine) {
  XvfbSession::Options o;
  o.width = 640;
  o.height = 480;
  XvfbSession x(o);
  ASSERT_TRUE(x.ok()) << x.error();
  ChildProcess p(kProgram, {"capture-display", "--fps", "30"});
  ASSERT_TRUE(p.waitForLine("READY: ", 10s));
  ASSERT_TRUE(p.waitForStdout([](const std::vector<uint8_t>& b) { return b.size() > 32; }, 5s));
  x.kill();
  const auto e = p.waitExit(5s);
  EXPECT_TRUE(e.exited);
  EXPECT_EQ(e.code, 1);
  const std::string err = p.stderrText();
  EXPECT_NE(err.find("\nScreenCaptureKit stream stopped with error: the connection to the X "
                     "server was lost\n"),
            std::string::npos)
      << err;
}

}  // namespace
}  // namespace tiralo
