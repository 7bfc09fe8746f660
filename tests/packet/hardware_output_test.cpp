#include "packet/HardwareOutput.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "packet/Packet.h"

using namespace tiralo;

namespace {

// A pipe standing in for standard output; the test reads the other end.
struct PipeOut {
  int rd = -1, wr = -1;
  PipeOut() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    rd = fds[0];
    wr = fds[1];
    tiralo_hardware_output_set_fd(wr);
    signal(SIGPIPE, SIG_IGN);
  }
  ~PipeOut() {
    if (rd >= 0) close(rd);
    if (wr >= 0) close(wr);
  }
  // Fills the pipe so the next write blocks; returns the bytes put in.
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
};

std::vector<float> ramp(uint32_t n, float base) {
  std::vector<float> v(n);
  for (uint32_t i = 0; i < n; ++i) v[i] = base + float(i);
  return v;
}

}  // namespace

// Catches stride rounding or slot-count clamping errors.
TEST(HardwareOutputGeometry, Table) {
  struct Case {
    uint32_t channels, frames;
    uint64_t stride;
    uint32_t count;
  } cases[] = {
      {2, 512, 4160, 16}, {32, 8192, 1048640, 4}, {1, 1, 64, 16},
      {8, 4096, 131136, 16}, {32, 4096, 524352, 7}, {16, 8192, 524352, 7},
  };
  for (const Case& c : cases) {
    auto g = tiralo_hardware_output_geometry(c.channels, c.frames);
    EXPECT_EQ(g.slotStride, c.stride) << c.channels << "x" << c.frames;
    EXPECT_EQ(g.slotCount, c.count) << c.channels << "x" << c.frames;
  }
  EXPECT_EQ(reinterpret_cast<uintptr_t>(&gQueue.tail) - reinterpret_cast<uintptr_t>(&gQueue.head),
            64u);
}

// Catches enqueue counting drops for calls that should be silently ignored.
TEST(HardwareOutput, IgnoredEnqueuesDoNotCountDrops) {
  auto s = ramp(64, 0);
  EXPECT_EQ(tiralo_hardware_output_enqueue(s.data(), 16, 48000), 0);  // before start
  EXPECT_FALSE(tiralo_hardware_output_is_running());
  PipeOut out;
  ASSERT_EQ(tiralo_hardware_output_start(2, 16), 0);
  EXPECT_TRUE(tiralo_hardware_output_is_running());
  EXPECT_EQ(tiralo_hardware_output_enqueue(nullptr, 16, 48000), 0);
  EXPECT_EQ(tiralo_hardware_output_enqueue(s.data(), 0, 48000), 0);
  EXPECT_EQ(tiralo_hardware_output_dropped_packets(), 0u);
  EXPECT_EQ(tiralo_hardware_output_enqueue(s.data(), 17, 48000), 0);  // over maxFrames
  EXPECT_EQ(tiralo_hardware_output_dropped_packets(), 1u);
  tiralo_hardware_output_stop();
  EXPECT_FALSE(tiralo_hardware_output_is_running());
  EXPECT_EQ(tiralo_hardware_output_enqueue(s.data(), 16, 48000), 0);  // after stop
  EXPECT_EQ(tiralo_hardware_output_dropped_packets(), 1u);
}

// Catches start accepting geometry the packet format cannot carry, or a restart
// replacing a running queue.
TEST(HardwareOutput, StartLimitsAndSecondStart) {
  PipeOut out;
  EXPECT_EQ(tiralo_hardware_output_start(0, 512), -1);
  EXPECT_EQ(tiralo_hardware_output_start(33, 512), -1);
  EXPECT_EQ(tiralo_hardware_output_start(2, 0), -1);
  EXPECT_EQ(tiralo_hardware_output_start(2, 8193), -1);
  ASSERT_EQ(tiralo_hardware_output_start(2, 512), 0);
  EXPECT_EQ(tiralo_hardware_output_start(4, 1024), 0);
  EXPECT_EQ(gQueue.channels, 2u);
  EXPECT_EQ(gQueue.maxFrames, 512u);
  tiralo_hardware_output_stop();
}

// Catches an off-by-one in the full test, lost packets, or an overrun report that
// is missing or wrong.
TEST(HardwareOutput, BlockedWriterFillsExactlySlotCountThenDrops) {
  PipeOut out;
  size_t junk = out.fill();
  ASSERT_EQ(tiralo_hardware_output_start(2, 512), 0);
  ASSERT_EQ(gQueue.slotCount, 16u);
  auto s = ramp(1024, 0);
  for (int i = 0; i < 16; ++i) {
    s[0] = float(i);
    EXPECT_EQ(tiralo_hardware_output_enqueue(s.data(), 512, 48000), 1) << i;
  }
  EXPECT_EQ(tiralo_hardware_output_enqueue(s.data(), 512, 48000), 0);
  EXPECT_EQ(tiralo_hardware_output_dropped_packets(), 1u);

  testing::internal::CaptureStderr();
  out.read_exactly(junk);
  PacketReader r;
  auto bytes = out.read_exactly(16 * (32 + 4096));
  r.feed(bytes.data(), bytes.size());
  PacketReader::Packet p;
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(r.next(p)) << i;
    EXPECT_EQ(p.header.magic, kTlhwMagic);
    EXPECT_EQ(p.header.frames, 512u);
    EXPECT_EQ(p.samples[0], float(i));
    EXPECT_EQ(p.samples[1023], 1023.f);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  tiralo_hardware_output_stop();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "WARN: Hardware input queue overrun; dropped 1 packet(s) total.\n");
}

// Catches a stop that abandons packets already queued.
TEST(HardwareOutput, StopDrainsQueuedPackets) {
  PipeOut out;
  size_t junk = out.fill();
  ASSERT_EQ(tiralo_hardware_output_start(1, 64), 0);
  auto s = ramp(64, 0);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(tiralo_hardware_output_enqueue(s.data(), 64, 8000), 1);
  std::thread stopper([] { tiralo_hardware_output_stop(); });
  out.read_exactly(junk);
  auto bytes = out.read_exactly(10 * (32 + 256));
  stopper.join();
  EXPECT_EQ(bytes.size(), 10u * 288u);
  EXPECT_EQ(gQueue.started, 0);
}

// Catches a closed reader killing the process or leaving the queue "running".
TEST(HardwareOutput, ClosedReaderStopsQueue) {
  PipeOut out;
  ASSERT_EQ(tiralo_hardware_output_start(2, 128), 0);
  close(out.rd);
  out.rd = -1;
  auto s = ramp(256, 0);
  ASSERT_EQ(tiralo_hardware_output_enqueue(s.data(), 128, 48000), 1);
  for (int i = 0; i < 1000 && tiralo_hardware_output_is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(tiralo_hardware_output_is_running());
  EXPECT_EQ(tiralo_hardware_output_enqueue(s.data(), 128, 48000), 0);
  tiralo_hardware_output_stop();
  EXPECT_EQ(gQueue.started, 0);
}

// Catches a stop that hangs on a stalled reader or frees storage the writer still uses.
TEST(HardwareOutput, StopDetachesStalledWriterAfter250ms) {
  PipeOut out;
  out.fill();
  ASSERT_EQ(tiralo_hardware_output_start(2, 128), 0);
  auto s = ramp(256, 0);
  ASSERT_EQ(tiralo_hardware_output_enqueue(s.data(), 128, 48000), 1);
  testing::internal::CaptureStderr();
  auto t0 = std::chrono::steady_clock::now();
  tiralo_hardware_output_stop();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "WARN: Hardware input writer did not exit within 250 ms; detaching and continuing "
            "shutdown.\n");
  EXPECT_GE(ms, 240);
  EXPECT_LT(ms, 2000);
  EXPECT_EQ(gQueue.started, 1);
  EXPECT_NE(gQueue.slots, nullptr);
  EXPECT_EQ(tiralo_hardware_output_start(4, 64), 0);  // no-op while the old writer lives
  EXPECT_EQ(gQueue.channels, 2u);
  // Unblock the detached writer so it ends before the process does.
  close(out.rd);
  out.rd = -1;
  for (int i = 0; i < 1000 && !gQueue.writerExited.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(gQueue.writerExited.load());
}
