// One contract for every screen capture backend (platform/capture/ScreenCapture.h): the stand-in
// always, X11 on a private Xvfb. What the helper's logic relies on: displays with the main one
// among them, streams that deliver two-plane pictures of the configured size with strides that
// cover a row, on one thread at a time, and a media clock that moves forward.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/capture/ScreenCapture.h"
#include "platform/capture/sim/SimScreenCapture.h"
#include "platform/capture/x11/X11ScreenCapture.h"
#include "tests/support/XvfbSession.h"

namespace tiralo::screencap {
namespace {

using namespace std::chrono_literals;

struct SimBackend {
  std::unique_ptr<ScreenCaptureSystem> make() {
    std::string error;
    auto s = sim_screen_capture_from_json(
        R"({"displays": [{"id": 3, "width": 1280, "height": 720}, {"id": 9, "width": 640,
            "height": 480}], "mainDisplay": 9,
            "samples": [{"atMs": 0, "everyMs": 40, "count": -1}]})",
        error);
    EXPECT_TRUE(s) << error;
    return s;
  }
};

struct X11Backend {
  std::unique_ptr<testing::XvfbSession> xvfb;
  std::unique_ptr<ScreenCaptureSystem> make() {
    testing::XvfbSession::Options o;
    o.width = 1280;
    o.height = 720;
    xvfb = std::make_unique<testing::XvfbSession>(o);
    EXPECT_TRUE(xvfb->ok()) << xvfb->error();
    return std::make_unique<X11ScreenCaptureSystem>(xvfb->display().c_str());
  }
};

class Collector : public FrameSink {
 public:
  void onSample(const ScreenSample& s) override {
    EXPECT_FALSE(inside_.exchange(true)) << "two samples at once";
    std::lock_guard<std::mutex> lock(mu_);
    if (s.type == SampleType::screen && s.valid && s.hasImage) {
      EXPECT_EQ(s.planeCount, 2u);
      EXPECT_TRUE(s.planeBase[0] && s.planeBase[1]);
      samples_.push_back(s);
      // The planes are readable during the call, every byte of every row.
      size_t sum = 0;
      for (int p = 0; p < 2; ++p)
        for (size_t i = 0; i < s.bytesPerRow[p] * s.planeHeight[p]; ++i) sum += s.planeBase[p][i];
      (void)sum;
    }
    cv_.notify_all();
    inside_ = false;
  }
  void onStreamStopped(const std::string& d) override { ADD_FAILURE() << "stopped: " << d; }
  bool waitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return samples_.size() >= n; });
  }
  std::vector<ScreenSample> samples() {
    std::lock_guard<std::mutex> lock(mu_);
    return samples_;
  }

 private:
  std::atomic<bool> inside_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ScreenSample> samples_;
};

template <typename B>
class ScreenCaptureContract : public ::testing::Test {
 protected:
  B backend;
};
using Backends = ::testing::Types<SimBackend, X11Backend>;
TYPED_TEST_SUITE(ScreenCaptureContract, Backends);

// Catches a main display that is not listed and displays without a size.
TYPED_TEST(ScreenCaptureContract, DisplaysAndMain) {
  auto sys = this->backend.make();
  std::optional<ScreenContent> content;
  std::string error;
  ASSERT_TRUE(sys->content(content, error)) << error;
  ASSERT_TRUE(content);
  ASSERT_FALSE(content->displays.empty());
  bool mainListed = false;
  for (const auto& d : content->displays) {
    EXPECT_GT(d.width, 0);
    EXPECT_GT(d.height, 0);
    mainListed = mainListed || d.id == sys->mainDisplayId();
  }
  EXPECT_TRUE(mainListed);
}

// Catches pictures of another size than configured, strides shorter than a row, plane heights
// other than the 4:2:0 ones, and a clock that stands still or runs backwards.
TYPED_TEST(ScreenCaptureContract, StreamDeliversConfiguredPictures) {
  auto sys = this->backend.make();
  std::optional<ScreenContent> content;
  std::string error;
  ASSERT_TRUE(sys->content(content, error)) << error;
  StreamConfig cfg;
  cfg.displayId = content->displays.front().id;
  cfg.width = 320;
  cfg.height = 180;
  cfg.intervalTimescale = 30;
  Collector sink;
  const double t0 = sys->mediaTime();
  {
    auto stream = sys->createStream(cfg, sink, error);
    ASSERT_TRUE(stream) << error;
    ASSERT_TRUE(stream->start(error)) << error;
    ASSERT_TRUE(sink.waitFor(2));
  }  // destroying the stream stops it
  const size_t after = sink.samples().size();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sink.samples().size(), after);
  for (const auto& s : sink.samples()) {
    EXPECT_EQ(s.width, 320);
    EXPECT_EQ(s.height, 180);
    EXPECT_GE(s.bytesPerRow[0], 320u);
    EXPECT_GE(s.bytesPerRow[1], 320u);
    EXPECT_EQ(s.planeHeight[0], 180u);
    EXPECT_EQ(s.planeHeight[1], 90u);
  }
  EXPECT_GT(sys->mediaTime(), t0);
}

}  // namespace
}  // namespace tiralo::screencap
