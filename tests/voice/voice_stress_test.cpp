// Concurrency and robustness of the voice segment: one writer and several readers at once, and
// readers facing random or hostile segment contents. Built twice: normally (optimised, as
// shipped) and under ThreadSanitizer, which also proves the seqlock's ordering.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "voice/VoiceSegment.h"

#if defined(__SANITIZE_THREAD__)
#define STRESS_SUITE VoiceStressTsan
#else
#define STRESS_SUITE VoiceStress
#endif

using namespace tiralo;

namespace {

using Clock = std::chrono::steady_clock;

struct Rng {
  uint64_t s;
  explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  uint32_t below(uint32_t n) { return uint32_t(next() % n); }
};

// Every frame of the stress stream names its position (left) and, through a hash that mixes
// in the generation, its session (right). Values stay below 2^23, so floats hold them exactly.
constexpr uint64_t kPosMask = (1u << 22) - 1;
float LeftFor(uint64_t p) { return float((p & kPosMask) + 1); }
float RightFor(uint64_t p, uint64_t gen) {
  const uint64_t h = ((p & kPosMask) * 0x9E3779B1u) ^ (gen * 0x85EBCA77u) ^ (gen >> 29);
  return -float((h & kPosMask) + 1);
}

template <class T>
void HostileStore(T& field, T value) {
  std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

struct ReaderResult {
  uint64_t verifiedFrames = 0;
  uint64_t reads = 0;
  std::string failure;
};

// Reads until told to stop; every non-silent frame must be exactly the frame the position and
// generation call for.
void VerifyingReader(const TiraloSegment* seg, uint32_t frames, std::atomic<bool>& stop,
                     ReaderResult& result) {
  TiraloConsumer c{};
  std::vector<float> out(size_t(frames) * 2 + 2);
  while (!stop.load(std::memory_order_relaxed) && result.failure.empty()) {
    out[size_t(frames) * 2] = 7.0f;
    out[size_t(frames) * 2 + 1] = 7.0f;
    const uint32_t underrunsBefore = c.underruns;
    if (TiraloConsumer_ReadFrames(&c, seg, out.data(), frames, 0) != frames) {
      result.failure = "short read";
      break;
    }
    ++result.reads;
    if (out[size_t(frames) * 2] != 7.0f || out[size_t(frames) * 2 + 1] != 7.0f) {
      result.failure = "wrote past the request";
      break;
    }
    const bool exactPositions = c.underruns == underrunsBefore;
    const uint64_t firstPos = c.readPosition - frames;
    int64_t anchor = -1;  // output index of the first delivered frame
    uint64_t anchorPos = 0;
    for (uint32_t i = 0; i < frames; ++i) {
      const float l = out[2 * i], r = out[2 * i + 1];
      if (l == 0.0f && r == 0.0f) continue;
      if (!(l >= 1.0f)) {
        result.failure = "frame " + std::to_string(i) + " left " + std::to_string(l);
        break;
      }
      const uint64_t pos = uint64_t(l) - 1;
      if (anchor < 0) {
        anchor = i;
        anchorPos = pos;
      }
      const uint64_t expectPos = exactPositions ? ((firstPos + i) & kPosMask)
                                                : ((anchorPos + (i - uint64_t(anchor))) & kPosMask);
      if (pos != expectPos) {
        result.failure = "frame " + std::to_string(i) + " at position " + std::to_string(pos) +
                         ", expected " + std::to_string(expectPos);
        break;
      }
      if (r != RightFor(pos, c.generation)) {
        result.failure = "frame " + std::to_string(i) + " torn or foreign (right channel)";
        break;
      }
      ++result.verifiedFrames;
    }
  }
}

bool AllFinite(const std::vector<float>& v, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (!std::isfinite(v[i])) return false;
  }
  return true;
}

// Writes something plausible but wrong into a random field of the segment.
void HostileWrite(TiraloSegment* seg, Rng& rng) {
  TiraloSegmentHeader& h = seg->header;
  TiraloSegmentBlock& b = seg->blocks[rng.below(kTiraloSegmentBlockCount)];
  const uint64_t v = rng.next();
  switch (rng.below(14)) {
    case 0:
      HostileStore(h.writePosition, rng.below(4) ? v % 100000 : v);
      break;
    case 1:
      HostileStore(h.producerGeneration, v % 4);
      break;
    case 2:
      HostileStore(h.heartbeatMs, rng.below(2) ? 0 : v);
      break;
    case 3:
      HostileStore(h.voiceActive, uint32_t(v % 3));
      break;
    case 4:  // break and restore the geometry
      HostileStore(h.blockCount, rng.below(4) ? kTiraloSegmentBlockCount : uint32_t(v));
      break;
    case 5:
      HostileStore(b.sequence, v % 8);
      break;
    case 6:
      HostileStore(b.generation, v % 4);
      break;
    case 7:
      HostileStore(b.startFrame, rng.below(2) ? (v % 100000) & ~uint64_t(127) : v);
      break;
    case 8:
      HostileStore(b.frameCount, rng.below(2) ? uint32_t(v % 200) : uint32_t(v));
      break;
    default: {  // samples: random bits, often non-finite
      float& s = b.samples[rng.below(kTiraloSegmentBlockFrames * 2)];
      uint32_t bits = uint32_t(v);
      if (rng.below(2)) bits |= 0x7F800000u;
      HostileStore(s, std::bit_cast<float>(bits));
      break;
    }
  }
}

}  // namespace

// Catches a torn, overwritten or foreign block delivered as audio while one writer and several
// readers with different request sizes run at once.
TEST(STRESS_SUITE, OneWriterSeveralReadersDeliverOnlyIntactFrames) {
  auto seg = std::make_unique<TiraloSegment>();
  TiraloSegment_FormatFirstTime(seg.get(), 0, 1);
  TiraloProducer producer{};
  ASSERT_TRUE(TiraloProducer_Attach(&producer, seg.get(), 1000, 1));

  const uint32_t sizes[] = {37, 128, 480, 1024, 4096};
  constexpr size_t kReaders = sizeof sizes / sizeof sizes[0];
  std::atomic<bool> stop{false};
  std::vector<ReaderResult> results(kReaders);
  std::vector<std::thread> readers;
  for (size_t i = 0; i < kReaders; ++i) {
    readers.emplace_back(VerifyingReader, seg.get(), sizes[i], std::ref(stop),
                         std::ref(results[i]));
  }
  std::thread heartbeat([&] {
    while (!stop.load()) {
      TiraloProducer_UpdateHeartbeat(&producer, 0, true);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  Rng rng(42);
  std::vector<float> chunk(2 * 700);
  uint64_t generation = 1000;
  uint64_t written = 0, sessions = 1;
  const auto end = Clock::now() + std::chrono::seconds(4);
  while (Clock::now() < end) {
    const uint32_t n = 1 + rng.below(700);
    for (uint32_t i = 0; i < n; ++i) {
      const uint64_t p = producer.framesWritten + i;
      chunk[2 * i] = LeftFor(p);
      chunk[2 * i + 1] = RightFor(p, generation);
    }
    TiraloProducer_WriteFrames(&producer, chunk.data(), n, true, 0);
    written += n;
    if (rng.below(3000) == 0) {  // a new session on the same segment
      TiraloProducer_ResetGeneration(&producer, ++generation);
      ++sessions;
    }
    // Roughly real-time pace with bursts, so readers both keep up and fall a lap behind.
    if (rng.below(4) != 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  stop.store(true);
  heartbeat.join();
  for (auto& t : readers) t.join();

  for (size_t i = 0; i < kReaders; ++i) {
    EXPECT_EQ(results[i].failure, "") << "reader of " << sizes[i];
    EXPECT_GT(results[i].verifiedFrames, 0u) << "reader of " << sizes[i] << " heard nothing";
    std::printf("reader %u: %llu reads, %llu frames verified\n", sizes[i],
                (unsigned long long)results[i].reads,
                (unsigned long long)results[i].verifiedFrames);
  }
  std::printf("writer: %llu frames, %llu sessions\n", (unsigned long long)written,
              (unsigned long long)sessions);
}

// Catches a crash, an out-of-bounds write or a non-finite sample when another process scribbles
// over the segment while readers read it.
TEST(STRESS_SUITE, HostileWriterNeverCrashesReadersNorYieldsNonFinite) {
  auto seg = std::make_unique<TiraloSegment>();
  TiraloSegment_FormatFirstTime(seg.get(), 1, 1);
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      Rng rng(100 + t);
      TiraloConsumer c{};
      std::vector<float> out(2 * 4096 + 2);
      while (!stop.load(std::memory_order_relaxed)) {
        const uint32_t frames = 1 + rng.below(4096);
        out[2 * frames] = 3.0f;
        out[2 * frames + 1] = 3.0f;
        const uint64_t now = rng.below(3) == 0 ? 0 : rng.next();
        if (TiraloConsumer_ReadFrames(&c, seg.get(), out.data(), frames, now) != frames ||
            !AllFinite(out, 2 * size_t(frames)) || out[2 * frames] != 3.0f ||
            out[2 * frames + 1] != 3.0f) {
          failures.fetch_add(1);
        }
        TiraloConsumer_IsVoiceActive(&c, seg.get(), now);
        if (rng.below(50) == 0) TiraloConsumer_Reset(&c);
      }
    });
  }
  Rng rng(7);
  const auto end = Clock::now() + std::chrono::seconds(2);
  while (Clock::now() < end) {
    for (int i = 0; i < 64; ++i) HostileWrite(seg.get(), rng);
    std::this_thread::yield();
  }
  stop.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// Catches a reader trusting any header or block field of a segment full of random bytes.
TEST(STRESS_SUITE, RandomSegmentsNeverCrashReadersNorYieldNonFinite) {
  auto seg = std::make_unique<TiraloSegment>();
  Rng rng(2024);
  std::vector<float> out(2 * 4096 + 2);
  TiraloConsumer c{};
  uint32_t delivered = 0;
  for (int round = 0; round < 300; ++round) {
    auto* words = reinterpret_cast<uint32_t*>(seg.get());
    for (size_t i = 0; i < sizeof(TiraloSegment) / 4; ++i) words[i] = uint32_t(rng.next());
    if (round % 3 != 0) {  // valid geometry, random everything else
      TiraloSegment tmp;
      TiraloSegment_FormatFirstTime(&tmp, 0, 0);
      std::memcpy(&seg->header, &tmp.header, 32);
      seg->header.voiceActive = 1;
      if (round % 3 == 2) {  // and blocks that mostly look right
        const uint64_t gen = seg->header.producerGeneration;
        const uint64_t w = rng.next() % (1ull << 40);
        seg->header.writePosition = w;
        for (uint32_t b = 0; b < kTiraloSegmentBlockCount; ++b) {
          TiraloSegmentBlock& blk = seg->blocks[(w / 128 - b) % 128];
          blk.sequence &= ~uint64_t(1);
          blk.generation = gen;
          blk.startFrame = (w / 128 - b) * 128;
        }
      }
    }
    for (int r = 0; r < 8; ++r) {
      const uint32_t frames = 1 + rng.below(4096);
      out[2 * frames] = 5.0f;
      out[2 * frames + 1] = 5.0f;
      ASSERT_EQ(TiraloConsumer_ReadFrames(&c, seg.get(), out.data(), frames, rng.next() % 3),
                frames);
      ASSERT_TRUE(AllFinite(out, 2 * size_t(frames))) << "round " << round;
      ASSERT_EQ(out[2 * frames], 5.0f);
      ASSERT_EQ(out[2 * frames + 1], 5.0f);
      for (size_t i = 0; i < 2 * size_t(frames); ++i) delivered += out[i] != 0.0f;
    }
  }
  // The mostly-valid rounds must have let some random (finite) samples through, or the test
  // never reached the copy path.
  EXPECT_GT(delivered, 0u);
}
