// The write lock under ThreadSanitizer: samples from two threads at once never interleave their
// bytes on the pipe; each one is written whole or dropped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "screen/CaptureStreamHandler.h"

namespace tiralo::screen {
namespace {

// Catches a lock that lets two frames into the pipe at once (their bytes would mix).
TEST(HandlerTsan, ConcurrentSamplesNeverInterleave) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::atomic<int64_t> tick{0};
  // Every read of the clock is a second later: pacing never drops, the lock decides.
  CaptureStreamHandler h(
      30, [&] { return double(++tick); }, [](int) {}, fds[1]);
  constexpr int kW = 256, kH = 128, kFrames = 100;  // frames larger than an atomic pipe write
  const size_t frameBytes = 32 + kW * kH + kW * kH / 2;
  std::atomic<int> written{0};
  std::thread reader([&] {
    std::vector<uint8_t> buf;
    uint8_t chunk[8192];
    ssize_t n;
    while ((n = read(fds[0], chunk, sizeof chunk)) > 0) buf.insert(buf.end(), chunk, chunk + n);
    ASSERT_EQ(buf.size() % frameBytes, 0u);
    for (size_t at = 0; at < buf.size(); at += frameBytes) {
      ASSERT_EQ(buf[at], 'S');
      const uint8_t mark = buf[at + 32];
      ASSERT_TRUE(mark == 0xAA || mark == 0xBB);
      for (size_t i = at + 32; i < at + frameBytes; ++i) ASSERT_EQ(buf[i], mark) << i - at;
    }
    EXPECT_EQ(buf.size() / frameBytes, size_t(written.load()));
  });
  auto sender = [&](uint8_t mark) {
    std::vector<uint8_t> luma(kW * kH, mark), chroma(kW * kH / 2, mark);
    screencap::ScreenSample s;
    s.width = kW;
    s.height = kH;
    s.planeBase[0] = luma.data();
    s.planeBase[1] = chroma.data();
    s.bytesPerRow[0] = s.bytesPerRow[1] = kW;
    s.planeHeight[0] = kH;
    s.planeHeight[1] = kH / 2;
    for (int i = 0; i < kFrames; ++i) {
      const SampleOutcome o = h.handle(s);
      EXPECT_TRUE(o == SampleOutcome::written || o == SampleOutcome::writeBusy ||
                  o == SampleOutcome::tooEarly);
      if (o == SampleOutcome::written) written.fetch_add(1);
    }
  };
  std::thread a(sender, 0xAA), b(sender, 0xBB);
  a.join();
  b.join();
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_GT(written.load(), 0);
}

}  // namespace
}  // namespace tiralo::screen
