// Hardware output queue costs beside their physical limits:
// - one enqueue beside a plain memcpy of the same payload bytes;
// - the writer thread's throughput into a drained pipe beside a plain write() loop
//   moving the same bytes through the same kind of pipe.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "packet/HardwareOutput.h"

using namespace tiralo;

namespace {

struct Drain {
  int fds[2];
  std::thread reader;
  std::atomic<uint64_t> bytes{0};
  Drain() {
    if (pipe(fds) != 0) abort();
    signal(SIGPIPE, SIG_IGN);
    reader = std::thread([this] {
      std::vector<char> buf(1 << 20);
      for (;;) {
        ssize_t n = read(fds[0], buf.data(), buf.size());
        if (n <= 0) return;
        bytes.fetch_add(uint64_t(n), std::memory_order_relaxed);
      }
    });
  }
  ~Drain() {
    close(fds[1]);
    reader.join();
    close(fds[0]);
  }
};

// A burst of enqueues into an empty ring (one per slot), so each timed call does the
// full header write and payload copy; the writer drains between bursts, untimed.
void BM_Enqueue(benchmark::State& state) {
  const uint32_t channels = uint32_t(state.range(0)), frames = uint32_t(state.range(1));
  Drain drain;
  tiralo_hardware_output_set_fd(drain.fds[1]);
  if (tiralo_hardware_output_start(channels, frames) != 0) {
    state.SkipWithError("start failed");
    return;
  }
  std::vector<float> samples(size_t(channels) * frames, 0.25f);
  const uint32_t burst = gQueue.slotCount;
  uint64_t accepted = 0;
  for (auto _ : state) {
    for (uint32_t k = 0; k < burst; ++k)
      accepted += uint64_t(tiralo_hardware_output_enqueue(samples.data(), frames, 48000));
    state.PauseTiming();
    while (gQueue.tail.load() != gQueue.head.load()) std::this_thread::yield();
    state.ResumeTiming();
  }
  tiralo_hardware_output_stop();
  state.SetItemsProcessed(int64_t(state.iterations()) * burst);
  state.counters["accepted"] = double(accepted) / double(state.iterations() * burst);
}

// The limit: the same payload copied into as many distinct slots.
void BM_Memcpy(benchmark::State& state) {
  const uint32_t channels = uint32_t(state.range(0)), frames = uint32_t(state.range(1));
  const size_t bytes = size_t(channels) * frames * 4;
  const auto g = tiralo_hardware_output_geometry(channels, frames);
  std::vector<float> src(bytes / 4, 0.25f);
  std::vector<uint8_t> dst(g.slotStride * g.slotCount);
  for (auto _ : state) {
    for (uint32_t k = 0; k < g.slotCount; ++k)
      std::memcpy(dst.data() + k * g.slotStride + 32, src.data(), bytes);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * g.slotCount);
}

constexpr int kPacketsPerRound = 64;

// Queue plus writer thread end to end: a round of packets enqueued as fast as the ring
// takes them, timed until the reader has every byte.
void BM_WriterThroughput(benchmark::State& state) {
  const uint32_t channels = uint32_t(state.range(0)), frames = uint32_t(state.range(1));
  const uint64_t packetBytes = uint64_t(channels) * frames * 4 + 32;
  Drain drain;
  tiralo_hardware_output_set_fd(drain.fds[1]);
  if (tiralo_hardware_output_start(channels, frames) != 0) {
    state.SkipWithError("start failed");
    return;
  }
  std::vector<float> samples(size_t(channels) * frames, 0.25f);
  uint64_t expected = 0;
  for (auto _ : state) {
    for (int k = 0; k < kPacketsPerRound; ++k)
      while (!tiralo_hardware_output_enqueue(samples.data(), frames, 48000))
        std::this_thread::yield();
    expected += kPacketsPerRound * packetBytes;
    while (drain.bytes.load(std::memory_order_relaxed) < expected) std::this_thread::yield();
  }
  tiralo_hardware_output_stop();
  state.SetBytesProcessed(int64_t(expected));
}

// The limit: the same packet bytes written by a plain loop to the same kind of pipe.
void BM_PlainPipeWrite(benchmark::State& state) {
  const uint64_t bytes = uint64_t(state.range(0)) * uint64_t(state.range(1)) * 4 + 32;
  Drain drain;
  std::vector<uint8_t> buf(bytes, 1);
  uint64_t expected = 0;
  for (auto _ : state) {
    for (int k = 0; k < kPacketsPerRound; ++k) {
      size_t off = 0;
      while (off < bytes) {
        ssize_t n = write(drain.fds[1], buf.data() + off, bytes - off);
        if (n <= 0) abort();
        off += size_t(n);
      }
    }
    expected += kPacketsPerRound * bytes;
    while (drain.bytes.load(std::memory_order_relaxed) < expected) std::this_thread::yield();
  }
  state.SetBytesProcessed(int64_t(expected));
}

void Shapes(benchmark::internal::Benchmark* b) {
  for (int ch : {2, 32})
    for (int fr : {512, 8192}) b->Args({ch, fr});
}

}  // namespace

BENCHMARK(BM_Enqueue)->Apply(Shapes);
BENCHMARK(BM_Memcpy)->Apply(Shapes);
BENCHMARK(BM_WriterThroughput)->Apply(Shapes)->UseRealTime();
BENCHMARK(BM_PlainPipeWrite)->Apply(Shapes)->UseRealTime();

BENCHMARK_MAIN();
