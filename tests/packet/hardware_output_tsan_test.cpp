// The hardware output ring under ThreadSanitizer: a paced producer against a fast and a
// stalling reader. Every packet carries its sequence number in every sample, so a torn,
// reordered or duplicated packet fails the test.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "packet/HardwareOutput.h"
#include "packet/Packet.h"

using namespace tiralo;

namespace {

struct Result {
  uint64_t received = 0;
  bool ordered = true;
  bool intact = true;
};

Result run(int stallEveryPackets, int stallMs, uint64_t packets) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  signal(SIGPIPE, SIG_IGN);
  tiralo_hardware_output_set_fd(fds[1]);
  constexpr uint32_t kChannels = 4, kFrames = 256;
  EXPECT_EQ(tiralo_hardware_output_start(kChannels, kFrames), 0);

  Result res;
  std::thread reader([&] {
    PacketReader r;
    std::vector<uint8_t> buf(1 << 16);
    PacketReader::Packet p;
    int64_t last = -1;
    for (;;) {
      ssize_t n = read(fds[0], buf.data(), buf.size());
      if (n <= 0) break;
      r.feed(buf.data(), size_t(n));
      while (r.next(p)) {
        float seq = p.samples[0];
        for (float s : p.samples)
          if (s != seq) res.intact = false;
        if (int64_t(seq) <= last) res.ordered = false;
        last = int64_t(seq);
        ++res.received;
        if (stallEveryPackets && res.received % stallEveryPackets == 0)
          std::this_thread::sleep_for(std::chrono::milliseconds(stallMs));
      }
    }
  });

  std::vector<float> block(kChannels * kFrames);
  uint64_t accepted = 0;
  for (uint64_t i = 0; i < packets; ++i) {
    std::fill(block.begin(), block.end(), float(i));
    accepted += uint64_t(tiralo_hardware_output_enqueue(block.data(), kFrames, 48000));
    // About 2.7 times real time for 256-frame blocks at 48 kHz: the 16-slot ring then
    // covers 32 ms of writer stall.
    std::this_thread::sleep_for(std::chrono::microseconds(2000));
  }
  tiralo_hardware_output_stop();
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(accepted + tiralo_hardware_output_dropped_packets(), packets);
  EXPECT_EQ(res.received, accepted);
  return res;
}

}  // namespace

// Catches data races or lost packets with a reader that keeps up.
TEST(HardwareOutputTsan, FastReaderGetsEveryPacketIntact) {
  Result r = run(0, 0, 1500);
  EXPECT_TRUE(r.ordered);
  EXPECT_TRUE(r.intact);
  // Only a writer stall beyond 32 ms on a loaded machine may cost packets.
  EXPECT_LT(tiralo_hardware_output_dropped_packets(), 15u);
}

// Catches a ring that overwrites a slot the writer is still sending when the reader stalls.
TEST(HardwareOutputTsan, StallingReaderDropsButNeverTears) {
  Result r = run(20, 60, 1500);
  EXPECT_TRUE(r.ordered);
  EXPECT_TRUE(r.intact);
  EXPECT_GT(tiralo_hardware_output_dropped_packets(), 0u);
}
