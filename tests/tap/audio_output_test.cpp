#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "packet/Packet.h"
#include "tap/AudioOutput.h"

using namespace tiralo;
using namespace tiralo::tap;

namespace {

// A pipe standing in for standard output; the test reads the other end.
struct PipeOut {
  int rd = -1, wr = -1;
  PipeOut() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    rd = fds[0];
    wr = fds[1];
    tiralo_audio_output_set_fd(wr);
    signal(SIGPIPE, SIG_IGN);
  }
  ~PipeOut() {
    if (rd >= 0) close(rd);
    if (wr >= 0) close(wr);
  }
  // Fills the pipe so the writer's next write blocks; returns the bytes put in.
  size_t fill() {
    int fl = fcntl(wr, F_GETFL);
    fcntl(wr, F_SETFL, fl | O_NONBLOCK);
    std::vector<uint8_t> junk(65536, 0);
    size_t total = 0;
    for (;;) {
      ssize_t n = write(wr, junk.data(), junk.size());
      if (n <= 0) break;
      total += size_t(n);
    }
    fcntl(wr, F_SETFL, fl);
    return total;
  }
  std::vector<uint8_t> read_exactly(size_t n) {
    std::vector<uint8_t> out(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = read(rd, out.data() + got, n - got);
      if (r <= 0) break;
      got += size_t(r);
    }
    out.resize(got);
    return out;
  }
  std::vector<PacketReader::Packet> read_packets(size_t count, size_t bytes) {
    PacketReader r;
    auto b = read_exactly(bytes);
    r.feed(b.data(), b.size());
    std::vector<PacketReader::Packet> out;
    PacketReader::Packet p;
    while (out.size() < count && r.next(p)) out.push_back(p);
    return out;
  }
};

std::vector<float> ramp(uint32_t n, float base, float step = 1.0f) {
  std::vector<float> v(n);
  for (uint32_t i = 0; i < n; ++i) v[i] = base + step * float(i);
  return v;
}

void wait_writer_idle() {
  for (int i = 0; i < 2000 && gQueue.tail.load() != gQueue.head.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

// Catches the ring layout drifting off separate cache lines or a slot too small for 8192 frames.
TEST(AudioOutput, Layout) {
  EXPECT_GE(reinterpret_cast<uintptr_t>(&gQueue.tail) - reinterpret_cast<uintptr_t>(&gQueue.head),
            64u);
  EXPECT_GE(sizeof(gQueue.slots[0].bytes), 32u + 8192u * 8u);
}

// Catches bound checks that count what should be ignored, or accept what should be dropped.
TEST(AudioOutput, FrameBoundsAndIgnoredCalls) {
  auto s = ramp(8193 * 2, 0);
  EXPECT_EQ(tiralo_audio_output_enqueue_planar(s.data(), s.data(), 16, 48000), 0);  // not started
  EXPECT_EQ(tiralo_audio_output_dropped_packets(), 0u);
  PipeOut out;
  ASSERT_EQ(tiralo_audio_output_start(), 0);
  EXPECT_EQ(tiralo_audio_output_enqueue_planar(s.data(), s.data(), 0, 48000), 0);
  EXPECT_EQ(tiralo_audio_output_enqueue_interleaved(nullptr, 16, 2, 0, 1, 48000), 0);
  EXPECT_EQ(tiralo_audio_output_enqueue_interleaved(s.data(), 16, 0, 0, 1, 48000), 0);
  EXPECT_EQ(tiralo_audio_output_dropped_packets(), 0u);
  EXPECT_EQ(tiralo_audio_output_enqueue_planar(s.data(), s.data(), 8193, 48000), 0);
  EXPECT_EQ(tiralo_audio_output_enqueue_interleaved(s.data(), 8193, 2, 0, 1, 48000), 0);
  EXPECT_EQ(tiralo_audio_output_dropped_packets(), 2u);
  EXPECT_EQ(tiralo_audio_output_enqueue_planar(s.data(), s.data(), 8192, 44100), 1);
  auto p = out.read_packets(1, 32 + 8192 * 8);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].header.frames, 8192u);
  EXPECT_EQ(p[0].header.sampleRate, 44100u);
  tiralo_audio_output_stop();
  EXPECT_EQ(tiralo_audio_output_enqueue_planar(s.data(), s.data(), 16, 48000), 0);  // after stop
  EXPECT_EQ(tiralo_audio_output_dropped_packets(), 2u);
}

// Catches wrong header words, sides swapped, or a null side not giving silence.
TEST(AudioOutput, PlanarPacketBytes) {
  PipeOut out;
  ASSERT_EQ(tiralo_audio_output_start(), 0);
  auto l = ramp(4, 1), r = ramp(4, 10);
  ASSERT_EQ(tiralo_audio_output_enqueue_planar(l.data(), r.data(), 4, 96000), 1);
  ASSERT_EQ(tiralo_audio_output_enqueue_planar(nullptr, r.data(), 4, 48000), 1);
  ASSERT_EQ(tiralo_audio_output_enqueue_planar(nullptr, nullptr, 3, 48000), 1);
  auto b = out.read_exactly(32 + 32);
  const uint8_t header[32] = {0x55, 0x41, 0x4C, 0x54, 1, 0, 32, 0, 32, 0, 0,
                              0,    0x00, 0x77, 0x01, 0, 2, 0,  0, 0,  4, 0,
                              0,    0,    0,    0,    0, 0, 0,  0, 0,  0};
  ASSERT_EQ(b.size(), 64u);
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 32),
            std::vector<uint8_t>(header, header + 32));
  std::vector<float> samples(8);
  std::memcpy(samples.data(), b.data() + 32, 32);
  EXPECT_EQ(samples, (std::vector<float>{1, 10, 2, 11, 3, 12, 4, 13}));
  auto p = out.read_packets(2, 64 + 32 + 24);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].samples, (std::vector<float>{0, 10, 0, 11, 0, 12, 0, 13}));
  EXPECT_EQ(p[1].samples, std::vector<float>(6, 0.0f));
  tiralo_audio_output_stop();
}

// Catches index handling: out-of-range and negative indices must give silence, mono
// must reach both sides, and any pair of an interleaved buffer must be selectable.
TEST(AudioOutput, InterleavedIndexTable) {
  struct Case {
    uint32_t channels;
    int32_t left, right;
    std::vector<float> expect;  // 2 frames
  } cases[] = {
      {2, 0, 1, {0, 1, 10, 11}}, {2, 2, 1, {0, 1, 0, 11}},  {2, 0, -1, {0, 0, 10, 0}},
      {1, 0, 0, {0, 0, 10, 10}}, {8, 2, 3, {2, 3, 12, 13}}, {8, 8, 9, {0, 0, 0, 0}},
      {8, 7, 0, {7, 0, 17, 10}}, {3, -5, 2, {0, 2, 0, 12}},
  };
  PipeOut out;
  ASSERT_EQ(tiralo_audio_output_start(), 0);
  for (const Case& c : cases) {
    std::vector<float> in(2 * c.channels);
    for (uint32_t f = 0; f < 2; ++f)
      for (uint32_t ch = 0; ch < c.channels; ++ch) in[f * c.channels + ch] = float(10 * f + ch);
    ASSERT_EQ(
        tiralo_audio_output_enqueue_interleaved(in.data(), 2, c.channels, c.left, c.right, 48000),
        1);
    auto p = out.read_packets(1, 32 + 16);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].samples, c.expect) << c.channels << " " << c.left << " " << c.right;
  }
  tiralo_audio_output_stop();
}

// Catches an off-by-one in the full test, or an overrun report that is missing, repeated
// or not a running total.
TEST(AudioOutput, StalledWriterFillsSixteenThenDropsAndReportsOnce) {
  PipeOut out;
  size_t junk = out.fill();
  ASSERT_EQ(tiralo_audio_output_start(), 0);
  auto s = ramp(256, 0);
  // The blocked writer keeps its packet's slot until the write completes: 16 in all.
  for (int i = 0; i < 16; ++i) {
    s[0] = float(i);
    EXPECT_EQ(tiralo_audio_output_enqueue_planar(s.data(), s.data(), 128, 48000), 1) << i;
  }
  EXPECT_EQ(tiralo_audio_output_enqueue_planar(s.data(), s.data(), 128, 48000), 0);
  EXPECT_EQ(tiralo_audio_output_enqueue_planar(s.data(), s.data(), 128, 48000), 0);
  EXPECT_EQ(tiralo_audio_output_dropped_packets(), 2u);
  testing::internal::CaptureStderr();
  out.read_exactly(junk);
  auto p = out.read_packets(16, 16 * (32 + 1024));
  ASSERT_EQ(p.size(), 16u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(p[size_t(i)].samples[0], float(i));
  wait_writer_idle();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(tiralo_audio_output_enqueue_planar(s.data(), s.data(), 128, 48000), 1);
  out.read_exactly(32 + 1024);
  tiralo_audio_output_stop();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "WARN: Audio output queue overrun; dropped 2 packet(s) total.\n");
}

// Catches a second start creating a second writer (two writers would interleave bytes),
// and a stop without start doing anything.
TEST(AudioOutput, StartTwiceStopWithoutStart) {
  tiralo_audio_output_stop();
  EXPECT_EQ(gQueue.started, 0);
  PipeOut out;
  ASSERT_EQ(tiralo_audio_output_start(), 0);
  pthread_t first = gQueue.writer;
  auto s = ramp(8, 0);
  ASSERT_EQ(tiralo_audio_output_enqueue_planar(s.data(), s.data(), 8, 48000), 1);
  EXPECT_EQ(tiralo_audio_output_start(), 0);
  EXPECT_TRUE(pthread_equal(first, gQueue.writer));
  EXPECT_EQ(gQueue.head.load(), 1u);  // not reset by the second start
  out.read_exactly(32 + 64);
  tiralo_audio_output_stop();
  EXPECT_EQ(gQueue.started, 0);
}

// Catches a stop that abandons queued packets instead of draining them.
TEST(AudioOutput, StopDrainsQueuedPackets) {
  PipeOut out;
  size_t junk = out.fill();
  ASSERT_EQ(tiralo_audio_output_start(), 0);
  auto s = ramp(64, 0);
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(tiralo_audio_output_enqueue_planar(s.data(), s.data(), 64, 48000), 1);
  std::thread stopper([] { tiralo_audio_output_stop(); });
  out.read_exactly(junk);
  auto bytes = out.read_exactly(10 * (32 + 512));
  stopper.join();
  EXPECT_EQ(bytes.size(), 10u * 544u);
  EXPECT_EQ(gQueue.started, 0);
}

// Catches a failed write that leaves the queue accepting packets, or prints a message.
TEST(AudioOutput, FailedWriteEndsWriterSilently) {
  PipeOut out;  // SIGPIPE ignored here, so the closed reader is a failed write (EPIPE)
  ASSERT_EQ(tiralo_audio_output_start(), 0);
  close(out.rd);
  out.rd = -1;
  testing::internal::CaptureStderr();
  auto s = ramp(64, 0);
  ASSERT_EQ(tiralo_audio_output_enqueue_planar(s.data(), s.data(), 64, 48000), 1);
  for (int i = 0; i < 1000 && !gQueue.writerExited.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(gQueue.writerExited.load(), 1);
  EXPECT_EQ(tiralo_audio_output_enqueue_planar(s.data(), s.data(), 64, 48000), 0);
  EXPECT_EQ(tiralo_audio_output_dropped_packets(), 0u);
  tiralo_audio_output_stop();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(gQueue.started, 0);
}

// Catches a stop that hangs on a stalled reader instead of detaching after 250 ms.
TEST(AudioOutput, StopDetachesStalledWriter) {
  PipeOut out;
  out.fill();
  ASSERT_EQ(tiralo_audio_output_start(), 0);
  auto s = ramp(64, 0);
  ASSERT_EQ(tiralo_audio_output_enqueue_planar(s.data(), s.data(), 64, 48000), 1);
  testing::internal::CaptureStderr();
  auto t0 = std::chrono::steady_clock::now();
  tiralo_audio_output_stop();
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "WARN: Audio output writer did not exit within 250 ms; detaching and continuing "
            "shutdown.\n");
  EXPECT_GE(ms, 240);
  EXPECT_LT(ms, 2000);
  EXPECT_EQ(gQueue.started, 1);
  // Let the detached writer end before the process does.
  close(out.rd);
  out.rd = -1;
  for (int i = 0; i < 1000 && !gQueue.writerExited.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(gQueue.writerExited.load(), 1);
}
