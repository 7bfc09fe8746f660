// Voice segment costs beside their physical limit: WriteFrames and ReadFrames for one audio
// request, each beside a plain memcpy of the same sample bytes measured in the same run.
// The segment work on top of the copy: per-block sequence stores and loads, block checks,
// silence for the rest of a partly written block, and the non-finite filter on reading.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "voice/VoiceSegment.h"

using namespace tiralo;

namespace {

constexpr uint64_t kGen = 77;

void BM_WriteFrames(benchmark::State& state) {
  const uint32_t frames = uint32_t(state.range(0));
  auto seg = std::make_unique<TiraloSegment>();
  TiraloSegment_FormatFirstTime(seg.get(), 0, 1);
  TiraloProducer producer{};
  TiraloProducer_Attach(&producer, seg.get(), kGen, 1);
  std::vector<float> samples(size_t(frames) * 2, 0.25f);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        TiraloProducer_WriteFrames(&producer, samples.data(), frames, true, 1000));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * frames * 8);
}

void BM_ReadFrames(benchmark::State& state) {
  const uint32_t frames = uint32_t(state.range(0));
  auto seg = std::make_unique<TiraloSegment>();
  TiraloSegment_FormatFirstTime(seg.get(), 0, 1);
  TiraloProducer producer{};
  TiraloProducer_Attach(&producer, seg.get(), kGen, 1);
  std::vector<float> samples(16384 * 2, 0.25f);
  TiraloProducer_WriteFrames(&producer, samples.data(), 16384, true, 1000);
  TiraloConsumer consumer{};
  std::vector<float> out(size_t(frames) * 2);
  TiraloConsumer_ReadFrames(&consumer, seg.get(), out.data(), frames, 1000);  // prime
  const uint64_t start = 16384 - 8192;
  for (auto _ : state) {
    consumer.readPosition = start;  // the same 'frames' behind the writer every time
    benchmark::DoNotOptimize(
        TiraloConsumer_ReadFrames(&consumer, seg.get(), out.data(), frames, 1000));
    benchmark::ClobberMemory();
  }
  if (consumer.discardedChunks != 0 || consumer.underruns != 0 || out[0] != 0.25f) {
    state.SkipWithError("read did not deliver the audio");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * frames * 8);
}

// The limit: the same sample bytes copied once.
void BM_Memcpy(benchmark::State& state) {
  const size_t bytes = size_t(state.range(0)) * 8;
  std::vector<float> src(bytes / 4, 0.25f), dst(bytes / 4);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

}  // namespace

BENCHMARK(BM_WriteFrames)->Arg(128)->Arg(480)->Arg(4096);
BENCHMARK(BM_ReadFrames)->Arg(128)->Arg(480)->Arg(4096);
BENCHMARK(BM_Memcpy)->Arg(128)->Arg(480)->Arg(4096);

BENCHMARK_MAIN();
