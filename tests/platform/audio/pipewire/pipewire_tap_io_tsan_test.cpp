// The PipeWire taps' IO hand-over under ThreadSanitizer: a data thread running graph cycles
// against control threads that add, start, stop and remove IO procedures, in both layouts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/audio/pipewire/PipeWireTapIO.h"

namespace tiralo::audio::pw {
namespace {

// Plain fields on purpose: the procedure writes them on the data thread and the test reads
// and writes them after stop() returned, so a stop() that does not wait out a running cycle,
// or a call after it, is a race ThreadSanitizer reports (and `late` catches as well).
struct Probe {
  uint64_t calls = 0;
  uint64_t frames = 0;
  float first = 0;
  bool stopped = false;
  bool late = false;
  bool layoutOk = true;
  uint32_t channels = 0;
  bool interleaved = false;
  std::atomic<uint64_t> seen{0};
  static Status proc(ObjectID, const AudioBufferList* in, void* data) {
    auto* p = static_cast<Probe*>(data);
    if (p->stopped) p->late = true;
    const uint32_t want = p->interleaved ? 1 : p->channels;
    if (in->numberBuffers != want ||
        in->buffers[0].numberChannels != (p->interleaved ? p->channels : 1))
      p->layoutOk = false;
    p->first = static_cast<const float*>(in->buffers[0].data)[0];
    p->frames += in->buffers[0].dataByteSize / (4 * in->buffers[0].numberChannels);
    ++p->calls;
    p->seen.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
};

// Catches a stop() that returns while its procedure still runs, a procedure called after
// stop(), and torn slot reuse, under a data thread cycling without pause.
TEST(PipeWireTapIOTsanTest, StartStopRemoveWhileCycling) {
  for (const bool interleaved : {false, true}) {
    constexpr uint32_t kChannels = 4;
    TapIO io(kChannels, interleaved);
    std::vector<float> samples(kTapMaxFrames, 0.5f);
    const float* in[kChannels] = {samples.data(), nullptr, samples.data(), samples.data()};
    std::atomic<bool> done{false};
    std::thread data([&] {
      while (!done.load(std::memory_order_relaxed)) io.cycle(in, 256, 48000);
    });
    IOProcID next = 1;
    for (int round = 0; round < 40; ++round) {
      Probe probes[3];
      IOProcID ids[3];
      for (int k = 0; k < 3; ++k) {
        probes[k].channels = kChannels;
        probes[k].interleaved = interleaved;
        ids[k] = next++;
        ASSERT_TRUE(io.add(ids[k], 7, Probe::proc, &probes[k]));
        ASSERT_TRUE(io.start(ids[k]));
      }
      for (int k = 0; k < 3; ++k) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (probes[k].seen.load() < 2 && std::chrono::steady_clock::now() < until)
          std::this_thread::yield();
        // The middle one is only stopped before removal; the others go by remove() alone.
        if (k == 1) {
          ASSERT_TRUE(io.stop(ids[k]));
        }
        ASSERT_TRUE(io.remove(ids[k]));
        probes[k].stopped = true;
        EXPECT_GE(probes[k].calls, 2u);
        EXPECT_EQ(probes[k].frames, probes[k].calls * 256);
        EXPECT_EQ(probes[k].first, 0.5f);
        EXPECT_TRUE(probes[k].layoutOk);
      }
      std::this_thread::yield();
      for (const Probe& p : probes) EXPECT_FALSE(p.late);
      EXPECT_EQ(io.running(), 0u);
    }
    done = true;
    data.join();
    EXPECT_EQ(io.lastRate(), 48000u);
  }
}

}  // namespace
}  // namespace tiralo::audio::pw
