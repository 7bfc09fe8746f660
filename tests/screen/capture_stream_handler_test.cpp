// The sample path: the 0.85 pacing rule on a controlled clock, dropped samples, the frame bytes,
// and the write rules (partial writes, EINTR, a closed reader, other errors, a busy writer).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <thread>

#include "screen/CaptureStreamHandler.h"

namespace tiralo::screen {
namespace {

using screencap::ScreenSample;

struct Picture {
  std::vector<uint8_t> luma, chroma;
  ScreenSample sample;
  Picture(int w, int h, size_t stride) {
    luma.resize(stride * h);
    chroma.resize(stride * (h / 2));
    for (size_t i = 0; i < luma.size(); ++i) luma[i] = static_cast<uint8_t>(i * 7);
    for (size_t i = 0; i < chroma.size(); ++i) chroma[i] = static_cast<uint8_t>(i * 13 + 1);
    sample.width = w;
    sample.height = h;
    sample.planeBase[0] = luma.data();
    sample.planeBase[1] = chroma.data();
    sample.bytesPerRow[0] = sample.bytesPerRow[1] = stride;
    sample.planeHeight[0] = h;
    sample.planeHeight[1] = h / 2;
  }
  std::vector<uint8_t> frameBytes(uint32_t ts) const {
    uint8_t head[32];
    FrameHeader h;
    h.width = sample.width;
    h.height = sample.height;
    h.lumaStride = h.chromaStride = static_cast<uint32_t>(sample.bytesPerRow[0]);
    h.payloadLength = static_cast<uint32_t>(luma.size() + chroma.size());
    h.timestampMs = ts;
    h.lumaLength = static_cast<uint32_t>(luma.size());
    encodeFrameHeader(h, head);
    std::vector<uint8_t> out(head, head + 32);
    out.insert(out.end(), luma.begin(), luma.end());
    out.insert(out.end(), chroma.begin(), chroma.end());
    return out;
  }
};

// A scripted writev: each call takes the next step (bytes accepted or an errno) and records the
// bytes it accepted.
struct FakeWriter {
  struct Step {
    ssize_t accept;  // bytes at most; -1 with err
    int err;
  };
  std::deque<Step> steps;
  std::vector<uint8_t> out;
  int calls = 0;
};
FakeWriter* gWriter = nullptr;

ssize_t fakeWritev(int, const iovec* iov, int n) {
  ++gWriter->calls;
  FakeWriter::Step st{1 << 30, 0};
  if (!gWriter->steps.empty()) {
    st = gWriter->steps.front();
    gWriter->steps.pop_front();
  }
  if (st.accept < 0) {
    errno = st.err;
    return -1;
  }
  size_t left = static_cast<size_t>(st.accept), done = 0;
  for (int i = 0; i < n && left; ++i) {
    const size_t k = std::min(left, iov[i].iov_len);
    const auto* p = static_cast<const uint8_t*>(iov[i].iov_base);
    gWriter->out.insert(gWriter->out.end(), p, p + k);
    left -= k;
    done += k;
  }
  return static_cast<ssize_t>(done);
}

struct ExitCalled {
  int status;
};
// What the handler asked the process to exit with (-1: nothing); the real exit never returns.
int gExitStatus = -1;

class Handler : public ::testing::Test {
 protected:
  void SetUp() override { gWriter = &writer; }
  void TearDown() override { gWriter = nullptr; }
  std::unique_ptr<CaptureStreamHandler> make(int64_t fps) {
    return std::make_unique<CaptureStreamHandler>(
        fps, [this] { return now; }, [](int s) { throw ExitCalled{s}; }, 1, fakeWritev);
  }
  FakeWriter writer;
  double now = 1000.0;
};

// Catches a pacing threshold other than 85 % of the interval, a clock read from the wrong
// place, and early or bad samples that move the pace.
TEST_F(Handler, PacesAtEightyFivePercentOfTheInterval) {
  Picture pic(4, 2, 8);
  auto h = make(30);
  EXPECT_EQ(h->minInterval(), 1.0 / 30);
  EXPECT_EQ(h->handle(pic.sample), SampleOutcome::written);
  struct Step {
    double dtMs;  // from the previous step
    SampleOutcome outcome;
  } steps[] = {
      {25, SampleOutcome::tooEarly},  // 25 ms after the last written frame
      {5, SampleOutcome::written},    // 30 ms after it: over the 28.3 ms threshold
      {28, SampleOutcome::tooEarly},  // 28 ms
      {0.5, SampleOutcome::written},  // 28.5 ms
      {33.4, SampleOutcome::written},
  };
  for (const auto& s : steps) {
    now += s.dtMs / 1000;
    EXPECT_EQ(h->handle(pic.sample), s.outcome) << s.dtMs;
  }
  // A sample dropped for its planes does not count as emitted; an abandoned write does.
  now += 0.030;
  ScreenSample bad = pic.sample;
  bad.planeBase[1] = nullptr;
  EXPECT_EQ(h->handle(bad), SampleOutcome::badPlanes);
  EXPECT_EQ(h->handle(pic.sample), SampleOutcome::written);
  now += 0.030;
  writer.steps = {{-1, EIO}};
  EXPECT_EQ(h->handle(pic.sample), SampleOutcome::abandoned);
  now += 0.010;
  EXPECT_EQ(h->handle(pic.sample), SampleOutcome::tooEarly);
  // At 15 fps the threshold is 56.7 ms.
  auto h15 = make(15);
  now = 2000.0;
  EXPECT_EQ(h15->handle(pic.sample), SampleOutcome::written);
  now += 0.056;
  EXPECT_EQ(h15->handle(pic.sample), SampleOutcome::tooEarly);
  now += 0.001;
  EXPECT_EQ(h15->handle(pic.sample), SampleOutcome::written);
}

// Catches samples written although they are not screen samples, invalid, without image, or
// with a plane count or plane address the frame cannot be built from.
TEST_F(Handler, DropsUnusableSamples) {
  Picture pic(4, 2, 8);
  auto h = make(15);
  ScreenSample s = pic.sample;
  s.type = screencap::SampleType::audio;
  EXPECT_EQ(h->handle(s), SampleOutcome::notScreen);
  s = pic.sample;
  s.valid = false;
  EXPECT_EQ(h->handle(s), SampleOutcome::invalid);
  s = pic.sample;
  s.hasImage = false;
  EXPECT_EQ(h->handle(s), SampleOutcome::noImage);
  for (size_t planes : {0u, 1u, 3u}) {
    s = pic.sample;
    s.planeCount = planes;
    EXPECT_EQ(h->handle(s), SampleOutcome::badPlanes);
  }
  s = pic.sample;
  s.planeBase[0] = nullptr;
  EXPECT_EQ(h->handle(s), SampleOutcome::badPlanes);
  EXPECT_EQ(writer.calls, 0);
  // The lock was released each time: the next good sample is written.
  EXPECT_EQ(h->handle(pic.sample), SampleOutcome::written);
}

// Catches a wrong header (field order, lengths from strides, truncated millisecond timestamp,
// low 32 bits) and planes not sent as delivered, padding included.
TEST_F(Handler, FrameBytes) {
  Picture pic(6, 4, 16);  // 10 bytes of padding per row
  auto h = make(30);
  now = 4294967.2959;  // 4294967295.9 ms: truncated, low 32 bits
  EXPECT_EQ(h->handle(pic.sample), SampleOutcome::written);
  EXPECT_EQ(writer.out, pic.frameBytes(4294967295u));
  writer.out.clear();
  now = 4294967.3501;  // 4294967350.1 ms -> 54 after wrapping
  EXPECT_EQ(h->handle(pic.sample), SampleOutcome::written);
  EXPECT_EQ(writer.out, pic.frameBytes(54));
  EXPECT_EQ(writer.out[0], 'S');
  EXPECT_EQ(writer.out[3], '2');
  EXPECT_EQ(writer.calls, 2);  // one gathered write per frame
}

// Catches partial writes resumed at the wrong byte, EINTR treated as failure, zero-byte writes
// retried forever, and a closed reader not ending the process with status 0.
TEST_F(Handler, WriteRules) {
  Picture pic(6, 4, 16);
  const auto expected = pic.frameBytes(1000000);
  auto h = make(30);
  writer.steps = {{5, 0}, {-1, EINTR}, {27, 0}, {0 + 1, 0}, {-1, EINTR}, {50, 0}};
  EXPECT_EQ(h->handle(pic.sample), SampleOutcome::written);
  EXPECT_EQ(writer.out, expected);
  EXPECT_EQ(writer.calls, 7);

  auto recording = std::make_unique<CaptureStreamHandler>(
      30, [this] { return now; }, [](int s) { gExitStatus = s; }, 1, fakeWritev);
  for (int err : {EPIPE, EBADF}) {
    writer = {};
    writer.steps = {{10, 0}, {-1, err}};
    now += 1;
    gExitStatus = -1;
    recording->handle(pic.sample);
    EXPECT_EQ(gExitStatus, 0) << err;
    EXPECT_EQ(writer.calls, 2);
  }
  gExitStatus = -1;
  // Other errors and a write of 0 bytes abandon the frame only; the next one is whole.
  for (FakeWriter::Step fail :
       {FakeWriter::Step{-1, EAGAIN}, FakeWriter::Step{-1, EIO}, FakeWriter::Step{0, 0}}) {
    writer = {};
    writer.steps = {{40, 0}, fail};
    now += 1;
    EXPECT_EQ(h->handle(pic.sample), SampleOutcome::abandoned);
    EXPECT_EQ(writer.calls, 2);
    writer = {};
    now += 1;
    EXPECT_EQ(h->handle(pic.sample), SampleOutcome::written);
    EXPECT_EQ(writer.out.size(), expected.size());
  }
  EXPECT_EQ(gExitStatus, -1);
}

// Catches a stop notice without its line or with a status other than 1.
TEST_F(Handler, StopNoticeExitsWithOne) {
  auto h = make(30);
  try {
    h->onStreamStopped("display went away");
    ADD_FAILURE() << "no exit";
  } catch (const ExitCalled& e) {
    EXPECT_EQ(e.status, 1);
  }
}

// Catches a sample queued behind a frame being written instead of dropped: a writer stuck on a
// full pipe holds the lock while a second sample arrives on another thread.
TEST(HandlerLock, BusyWriterDropsTheSample) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Picture pic(256, 256, 256);  // 96 KiB: more than a pipe holds
  std::atomic<double> now{10};
  CaptureStreamHandler h(
      30, [&] { return now.load(); }, [](int) {}, fds[1]);
  std::thread writerThread([&] { EXPECT_EQ(h.handle(pic.sample), SampleOutcome::written); });
  // Wait until the pipe is full (the writer is blocked inside its write).
  int queued = 0;
  for (int i = 0; i < 500 && queued < 65536; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ioctl(fds[0], FIONREAD, &queued);
  }
  ASSERT_GE(queued, 65536);
  now = 11;
  EXPECT_EQ(h.handle(pic.sample), SampleOutcome::writeBusy);
  std::vector<uint8_t> buf(1 << 16);
  size_t total = 0;
  const size_t frame = 32 + pic.luma.size() + pic.chroma.size();
  while (total < frame) {
    const ssize_t n = read(fds[0], buf.data(), buf.size());
    ASSERT_GT(n, 0);
    total += static_cast<size_t>(n);
  }
  writerThread.join();
  EXPECT_EQ(total, frame);  // the dropped sample wrote nothing
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace tiralo::screen
