// App audio output queue: one planar and one interleaved enqueue of 512 stereo frames,
// each beside a plain memcpy of the same payload bytes into the same 16 slots.
// The writer drains the ring into a pipe between bursts, so the enqueue finds the cache
// lines the writer just read, as it does in the program.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "tap/AudioOutput.h"

using namespace tiralo::tap;

namespace {

constexpr uint32_t kFrames = 512;

struct Drain {
  int fds[2];
  std::thread reader;
  Drain() {
    if (pipe(fds) != 0) abort();
    signal(SIGPIPE, SIG_IGN);
    reader = std::thread([this] {
      std::vector<char> buf(1 << 20);
      while (read(fds[0], buf.data(), buf.size()) > 0) {
      }
    });
  }
  ~Drain() {
    close(fds[1]);
    reader.join();
    close(fds[0]);
  }
};

template <typename Enqueue>
void run_bursts(benchmark::State& state, Enqueue enqueue) {
  Drain drain;
  tiralo_audio_output_set_fd(drain.fds[1]);
  if (tiralo_audio_output_start() != 0) {
    state.SkipWithError("start failed");
    return;
  }
  uint64_t accepted = 0;
  for (auto _ : state) {
    for (uint32_t k = 0; k < kAudioOutputSlots; ++k) accepted += uint64_t(enqueue());
    state.PauseTiming();
    while (gQueue.tail.load() != gQueue.head.load()) std::this_thread::yield();
    state.ResumeTiming();
  }
  tiralo_audio_output_stop();
  state.SetItemsProcessed(int64_t(state.iterations()) * kAudioOutputSlots);
  state.counters["accepted"] = double(accepted) / double(state.iterations() * kAudioOutputSlots);
}

void BM_EnqueuePlanar(benchmark::State& state) {
  std::vector<float> left(kFrames, 0.25f), right(kFrames, -0.25f);
  run_bursts(state, [&] {
    return tiralo_audio_output_enqueue_planar(left.data(), right.data(), kFrames, 48000);
  });
}

// An 8-channel interleaved tap buffer, channels 3-4 taken: the device-pair case.
void BM_EnqueueInterleaved(benchmark::State& state) {
  std::vector<float> samples(size_t(kFrames) * 8, 0.25f);
  run_bursts(state, [&] {
    return tiralo_audio_output_enqueue_interleaved(samples.data(), kFrames, 8, 2, 3, 48000);
  });
}

// The peer: a plain copy of the same 4 KiB payload into the same 16 slots, with the slots
// then written to the same pipe by another thread between bursts (untimed), as the writer
// does: the copy meets the same cache state the enqueue meets.
void BM_CopyAfterWriter(benchmark::State& state) {
  const size_t bytes = size_t(kFrames) * 8;
  std::vector<float> src(bytes / 4, 0.25f);
  Drain drain;
  for (auto _ : state) {
    for (uint32_t k = 0; k < kAudioOutputSlots; ++k)
      std::memcpy(gQueue.slots[k].bytes + 32, src.data(), bytes);
    benchmark::ClobberMemory();
    state.PauseTiming();
    std::thread writer([&] {
      for (uint32_t k = 0; k < kAudioOutputSlots; ++k)
        if (write(drain.fds[1], gQueue.slots[k].bytes, bytes + 32) < 0) abort();
    });
    writer.join();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kAudioOutputSlots);
}

// For reference: the same copy with everything hot in this core's cache.
void BM_CopyHot(benchmark::State& state) {
  const size_t bytes = size_t(kFrames) * 8;
  std::vector<float> src(bytes / 4, 0.25f);
  for (auto _ : state) {
    for (uint32_t k = 0; k < kAudioOutputSlots; ++k)
      std::memcpy(gQueue.slots[k].bytes + 32, src.data(), bytes);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kAudioOutputSlots);
}

}  // namespace

BENCHMARK(BM_EnqueuePlanar);
BENCHMARK(BM_EnqueueInterleaved);
BENCHMARK(BM_CopyAfterWriter);
BENCHMARK(BM_CopyHot);
BENCHMARK_MAIN();
