// The driver's read-input operation beside its parts and its limit: the consumer read it
// wraps (what the driver adds is the client scan and the reader count) and a memcpy of the
// same bytes (the physical limit of moving the audio). Each read is positioned 4,096 frames
// behind a live writer so every run copies real audio, not silence.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/TiraloDriver.h"

namespace {

using namespace tiralo;
using namespace tiralo::plugin;

struct Live {
  std::string name = "/tiralo_driver_bench_" + std::to_string(getpid());
  TiraloTransport* transport = nullptr;
  TiraloProducer producer{};
  AudioServerPlugInDriverRef d = nullptr;

  Live() {
    transport = TiraloTransport_OpenPosixShm(name.c_str(), true, false);
    TiraloProducer_Attach(&producer, TiraloTransport_GetSegment(transport), 7, getpid());
    std::vector<float> pcm(2 * 16384, 0.25f);
    TiraloProducer_WriteFrames(&producer, pcm.data(), 16384, true, TiraloClock_NowMs());
    gSegmentName = name.c_str();
    CFUUIDRef type = TiraloCF_UUIDCreateFromBytes(nullptr, kAudioServerPlugInTypeUUID);
    d = static_cast<AudioServerPlugInDriverRef>(TiraloRemote_Create(nullptr, type));
    TiraloCF_Release(type);
    AudioServerPlugInHostInterface host{};
    (*d)->Initialize(d, &host);
    for (UInt32 id = 1; id <= 256; ++id) {
      AudioServerPlugInClientInfo info{id, 1, 1, nullptr};
      (*d)->AddDeviceClient(d, 2, &info);
    }
  }
  ~Live() {
    while ((*d)->Release(d) != 0) {
    }
    TiraloTransport_Close(transport, true);
    shm_unlink(name.c_str());
  }
  // Puts a client's consumer 4,096 frames behind the writer with a fresh heartbeat.
  void Rewind(TiraloConsumer& c) {
    TiraloProducer_UpdateHeartbeat(&producer, TiraloClock_NowMs(), true);
    c.generation = 7;
    c.primed = 1;
    c.readPosition = 16384 - 4096;
  }
  TiraloConsumer& ConsumerOf(UInt32 id) {
    for (TiraloClientSlot& s : gClientSlots)
      if (s.clientID.load() == id) return s.consumer;
    return gClientSlots[0].consumer;
  }
};

Live& World() {
  static Live live;
  return live;
}

// Args: frames, the client's slot (1: first, 256: last in the table).
void BM_DoIOOperation(benchmark::State& state) {
  Live& w = World();
  const uint32_t frames = uint32_t(state.range(0));
  const UInt32 client = UInt32(state.range(1));
  std::vector<float> out(2 * frames);
  TiraloConsumer& c = w.ConsumerOf(client);
  for (auto _ : state) {
    w.Rewind(c);
    (*w.d)->DoIOOperation(w.d, 2, 3, client, kAudioServerPlugInIOOperationReadInput, frames,
                          nullptr, out.data(), nullptr);
    benchmark::DoNotOptimize(out.data());
  }
  if (out[0] != 0.25f) state.SkipWithError("the read did not deliver the audio");
  state.SetBytesProcessed(int64_t(state.iterations()) * frames * 8);
}

void BM_ConsumerRead(benchmark::State& state) {
  Live& w = World();
  const uint32_t frames = uint32_t(state.range(0));
  std::vector<float> out(2 * frames);
  TiraloConsumer c{};
  for (auto _ : state) {
    w.Rewind(c);
    TiraloConsumer_ReadFrames(&c, TiraloTransport_GetSegment(w.transport), out.data(), frames,
                              TiraloClock_NowMs());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * frames * 8);
}

void BM_Memcpy(benchmark::State& state) {
  const uint32_t frames = uint32_t(state.range(0));
  std::vector<float> in(2 * frames, 0.25f), out(2 * frames);
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), size_t(frames) * 8);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * frames * 8);
}

BENCHMARK(BM_DoIOOperation)->Args({128, 1})->Args({512, 1})->Args({512, 256})->Args({4096, 1});
BENCHMARK(BM_ConsumerRead)->Arg(128)->Arg(512)->Arg(4096);
BENCHMARK(BM_Memcpy)->Arg(128)->Arg(512)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
