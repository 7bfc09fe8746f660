// The app audio output ring under ThreadSanitizer: a paced producer alternating planar and
// interleaved packets against a fast and a stalling reader. Every sample of a packet
// carries its sequence number, so a torn, reordered or duplicated packet fails the test.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "packet/Packet.h"
#include "tap/AudioOutput.h"

using namespace tiralo;
using namespace tiralo::tap;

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
  tiralo_audio_output_set_fd(fds[1]);
  EXPECT_EQ(tiralo_audio_output_start(), 0);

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

  constexpr uint32_t kFrames = 256;
  std::vector<float> mono(kFrames), interleaved(kFrames * 4);
  uint64_t accepted = 0;
  for (uint64_t i = 0; i < packets; ++i) {
    std::fill(mono.begin(), mono.end(), float(i));
    std::fill(interleaved.begin(), interleaved.end(), float(i));
    accepted += uint64_t(
        i % 2
            ? tiralo_audio_output_enqueue_planar(mono.data(), mono.data(), kFrames, 48000)
            : tiralo_audio_output_enqueue_interleaved(interleaved.data(), kFrames, 4, 3, 1, 48000));
    // About 2.7 times real time for 256-frame blocks: 16 slots cover a 32 ms writer stall.
    std::this_thread::sleep_for(std::chrono::microseconds(2000));
  }
  tiralo_audio_output_stop();
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(accepted + tiralo_audio_output_dropped_packets(), packets);
  EXPECT_EQ(res.received, accepted);
  return res;
}

}  // namespace

// Catches data races or lost packets with a reader that keeps up.
TEST(AudioOutputTsan, FastReaderGetsEveryPacketIntact) {
  Result r = run(0, 0, 1200);
  EXPECT_TRUE(r.ordered);
  EXPECT_TRUE(r.intact);
  EXPECT_LT(tiralo_audio_output_dropped_packets(), 15u);
}

// Catches a ring that overwrites a slot the writer is still sending when the reader stalls.
TEST(AudioOutputTsan, StallingReaderDropsButNeverTears) {
  Result r = run(20, 60, 1200);
  EXPECT_TRUE(r.ordered);
  EXPECT_TRUE(r.intact);
  EXPECT_GT(tiralo_audio_output_dropped_packets(), 0u);
}
