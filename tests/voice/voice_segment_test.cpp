#include <gtest/gtest.h>
#include <time.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "voice/VoiceSegment.h"

using namespace tiralo;

namespace {

constexpr uint64_t kGen = 0x1122334455667788ull;
constexpr int32_t kPid = 4242;

// A formatted segment in ordinary memory, a producer attached to it and one reader.
struct SegmentFixture : ::testing::Test {
  std::unique_ptr<TiraloSegment> seg = std::make_unique<TiraloSegment>();
  TiraloProducer producer{};
  TiraloConsumer consumer{};

  void SetUp() override { Fresh(); }
  // A freshly formatted segment, a new session and a new reader (for one case of a table).
  void Fresh() {
    TiraloSegment_FormatFirstTime(seg.get(), 0, kPid);
    ASSERT_TRUE(TiraloProducer_Attach(&producer, seg.get(), kGen, kPid));
    TiraloConsumer_Init(&consumer);
  }

  // Frame p of the stream carries (p + 1, -(p + 1)), so every delivered frame names its
  // position and silence (0, 0) is never mistaken for data.
  static std::vector<float> Frames(uint64_t first, uint32_t count) {
    std::vector<float> v(size_t(count) * 2);
    for (uint32_t i = 0; i < count; ++i) {
      v[2 * i] = float(first + i + 1);
      v[2 * i + 1] = -float(first + i + 1);
    }
    return v;
  }
  void Write(uint32_t count, bool voice = true, uint64_t nowMs = 1000) {
    auto v = Frames(producer.framesWritten, count);
    ASSERT_EQ(TiraloProducer_WriteFrames(&producer, v.data(), count, voice, nowMs), count);
  }
  std::vector<float> Read(TiraloConsumer& c, uint32_t frames, uint64_t nowMs = 1000) {
    std::vector<float> out(size_t(frames) * 2 + 2, 123.0f);  // two canary floats past the end
    EXPECT_EQ(TiraloConsumer_ReadFrames(&c, seg.get(), out.data(), frames, nowMs), frames);
    EXPECT_EQ(out[size_t(frames) * 2], 123.0f) << "wrote past the request";
    EXPECT_EQ(out[size_t(frames) * 2 + 1], 123.0f) << "wrote past the request";
    out.resize(size_t(frames) * 2);
    return out;
  }
  static bool AllSilent(const std::vector<float>& v) {
    for (float f : v) {
      if (f != 0.0f) return false;
    }
    return true;
  }
  // The stream position of output frame 0, checked to continue frame by frame.
  static uint64_t FirstPosition(const std::vector<float>& v) {
    EXPECT_GT(v[0], 0.0f);
    const uint64_t first = uint64_t(v[0]) - 1;
    for (size_t i = 0; i < v.size() / 2; ++i) {
      EXPECT_EQ(v[2 * i], float(first + i + 1)) << "frame " << i;
      EXPECT_EQ(v[2 * i + 1], -float(first + i + 1)) << "frame " << i;
    }
    return first;
  }
};

using Segment = SegmentFixture;

}  // namespace

// Catches a header or block field at the wrong byte offset for the other process.
TEST(SegmentLayout, HeaderBytesMatchTheWireFormat) {
  auto seg = std::make_unique<TiraloSegment>();
  TiraloSegment_FormatFirstTime(seg.get(), 7, -5);
  const auto* b = reinterpret_cast<const uint8_t*>(seg.get());
  auto u32 = [&](size_t off) {
    uint32_t v;
    memcpy(&v, b + off, 4);
    return v;
  };
  auto u64 = [&](size_t off) {
    uint64_t v;
    memcpy(&v, b + off, 8);
    return v;
  };
  EXPECT_EQ(memcmp(b, "TRLT", 4), 0);  // 0x544C5254 stored little-endian
  EXPECT_EQ(u32(4), 1u);
  EXPECT_EQ(u32(8), 128u);
  EXPECT_EQ(u32(12), 139392u);
  EXPECT_EQ(u32(16), 48000u);
  EXPECT_EQ(u32(20), 2u | (128u << 16));
  EXPECT_EQ(u32(24), 128u);
  EXPECT_EQ(u32(28), 16384u);
  EXPECT_EQ(u64(32), 7u);
  EXPECT_EQ(u64(40), 0u);
  EXPECT_EQ(u64(48), 0u);
  EXPECT_EQ(u32(56), 0u);
  EXPECT_EQ(int32_t(u32(60)), -5);
  for (size_t off = 64; off < 128; ++off) EXPECT_EQ(b[off], 0) << off;
  for (size_t i = 0; i < 128; ++i) {
    const size_t base = 128 + i * 1088;
    EXPECT_EQ(u64(base + 0), 0u);
    EXPECT_EQ(u64(base + 8), 7u);
    EXPECT_EQ(u64(base + 16), 0u);
    EXPECT_EQ(u32(base + 24), 48000u);
    EXPECT_EQ(u32(base + 28), 2u);
    EXPECT_EQ(u32(base + 32), 0u);
    EXPECT_EQ(u32(base + 36), 0u);
  }
  EXPECT_TRUE(TiraloSegment_ValidateGeometry(seg.get()));
}

// Catches a geometry check that lets a foreign or older layout through.
TEST(SegmentLayout, GeometryCheckRejectsEveryWrongConstant) {
  struct Case {
    size_t offset;
    size_t size;
  };
  const Case cases[] = {{0, 4},  {4, 4},  {8, 4},  {12, 4}, {16, 4},
                        {20, 2}, {22, 2}, {24, 4}, {28, 4}};
  EXPECT_FALSE(TiraloSegment_ValidateGeometry(nullptr));
  for (const Case& c : cases) {
    auto seg = std::make_unique<TiraloSegment>();
    TiraloSegment_FormatFirstTime(seg.get(), 1, 1);
    reinterpret_cast<uint8_t*>(seg.get())[c.offset] ^= 0x01;
    EXPECT_FALSE(TiraloSegment_ValidateGeometry(seg.get())) << "offset " << c.offset;
  }
}

// Catches null arguments that crash instead of being ignored.
TEST(SegmentLayout, NullArgumentsDoNothing) {
  TiraloProducer p{};
  TiraloConsumer c{};
  float out[4] = {1, 1, 1, 1};
  EXPECT_EQ(TiraloSegment_ReadHeartbeatMs(nullptr), 0u);
  EXPECT_EQ(TiraloSegment_ReadProducerGeneration(nullptr), 0u);
  EXPECT_EQ(TiraloSegment_ReadProducerPid(nullptr), 0);
  TiraloSegment_FormatFirstTime(nullptr, 1, 1);
  EXPECT_FALSE(TiraloProducer_Attach(&p, nullptr, 1, 1));
  EXPECT_FALSE(TiraloProducer_Attach(nullptr, nullptr, 1, 1));
  EXPECT_FALSE(TiraloProducer_InitNew(&p, nullptr, 1, 1));
  EXPECT_EQ(TiraloProducer_WriteFrames(&p, out, 2, true, 1), 0u);  // never attached
  EXPECT_EQ(TiraloProducer_WriteFrames(nullptr, out, 2, true, 1), 0u);
  TiraloProducer_UpdateHeartbeat(nullptr, 1, true);
  TiraloProducer_ZeroPublishedAudio(nullptr);
  TiraloProducer_ResetGeneration(nullptr, 3);
  EXPECT_EQ(TiraloConsumer_ReadFrames(nullptr, nullptr, out, 2, 1), 0u);
  EXPECT_EQ(TiraloConsumer_ReadFrames(&c, nullptr, nullptr, 2, 1), 0u);
  EXPECT_EQ(TiraloConsumer_ReadFrames(&c, nullptr, out, 0, 1), 0u);
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(TiraloConsumer_ReadFrames(&c, nullptr, out, 2, 1), 2u);  // null segment: silence
  for (float f : out) EXPECT_EQ(f, 0.0f);
  EXPECT_FALSE(TiraloConsumer_IsVoiceActive(&c, nullptr, 1));
}

// Catches attach writing the header in a way that leaves the old session's position or voice.
TEST_F(Segment, AttachResetsSessionFieldsAndInitNewFormats) {
  Write(500);
  TiraloProducer_UpdateHeartbeat(&producer, 5, true);
  TiraloProducer other{};
  ASSERT_TRUE(TiraloProducer_Attach(&other, seg.get(), 99, 77));
  EXPECT_EQ(TiraloSegment_ReadProducerGeneration(seg.get()), 99u);
  EXPECT_EQ(TiraloSegment_ReadProducerPid(seg.get()), 77);
  EXPECT_EQ(seg->header.writePosition, 0u);
  EXPECT_EQ(seg->header.voiceActive, 0u);
  EXPECT_EQ(other.framesWritten, 0u);
  EXPECT_EQ(other.attached, 1);
  // Attaching keeps the blocks (they carry the old generation); InitNew formats them away.
  EXPECT_EQ(seg->blocks[1].generation, kGen);
  TiraloProducer fresh{};
  EXPECT_TRUE(TiraloProducer_InitNew(&fresh, seg.get(), 5, 6));
  EXPECT_EQ(seg->blocks[1].generation, 5u);
  EXPECT_EQ(seg->blocks[1].frameCount, 0u);
  EXPECT_EQ(seg->blocks[1].samples[0], 0.0f);
  EXPECT_EQ(fresh.generation, 5u);
}

// Catches a producer whose session was taken over writing into the newer session's segment.
TEST_F(Segment, SupersededProducerNoLongerTouchesTheSegment) {
  Write(300);
  TiraloProducer next{};
  ASSERT_TRUE(TiraloProducer_Attach(&next, seg.get(), kGen + 1, kPid + 1));
  auto v = Frames(0, 200);
  ASSERT_EQ(TiraloProducer_WriteFrames(&next, v.data(), 200, true, 2000), 200u);
  float other[4] = {9, 9, 9, 9};
  EXPECT_EQ(TiraloProducer_WriteFrames(&producer, other, 2, true, 3000), 0u);
  TiraloProducer_UpdateHeartbeat(&producer, 3000, false);
  TiraloProducer_ZeroPublishedAudio(&producer);
  TiraloProducer_ResetGeneration(&producer, kGen + 5);
  EXPECT_EQ(seg->header.writePosition, 200u);
  EXPECT_EQ(seg->header.heartbeatMs, 2000u);
  EXPECT_EQ(seg->header.voiceActive, 1u);
  EXPECT_EQ(TiraloSegment_ReadProducerGeneration(seg.get()), kGen + 1);
  EXPECT_EQ(seg->blocks[1].frameCount, 72u);
  EXPECT_EQ(seg->blocks[1].generation, kGen + 1);
  EXPECT_EQ(seg->blocks[0].samples[0], 1.0f);
}

// Catches a chunking error across block boundaries (the 200 frames at position 100 case).
TEST_F(Segment, WriteOf200FramesAtPosition100SpansThreeBlocks) {
  Write(100);
  Write(200, true, 777);
  EXPECT_EQ(seg->header.writePosition, 300u);
  EXPECT_EQ(seg->header.heartbeatMs, 777u);
  EXPECT_EQ(seg->header.voiceActive, 1u);
  const TiraloSegmentBlock& b0 = seg->blocks[0];
  const TiraloSegmentBlock& b1 = seg->blocks[1];
  const TiraloSegmentBlock& b2 = seg->blocks[2];
  EXPECT_EQ(b0.frameCount, 128u);
  EXPECT_EQ(b1.frameCount, 128u);
  EXPECT_EQ(b2.frameCount, 44u);
  EXPECT_EQ(b0.startFrame, 0u);
  EXPECT_EQ(b1.startFrame, 128u);
  EXPECT_EQ(b2.startFrame, 256u);
  for (const TiraloSegmentBlock* b : {&b0, &b1, &b2}) {
    EXPECT_EQ(b->sequence % 2, 0u);
    EXPECT_GT(b->sequence, 0u);
    EXPECT_EQ(b->generation, kGen);
    EXPECT_EQ(b->sampleRate, 48000u);
    EXPECT_EQ(b->channels, 2u);
    EXPECT_EQ(b->voiceActive, 1u);
  }
  EXPECT_EQ(b0.samples[2 * 100], 101.0f);
  EXPECT_EQ(b0.samples[2 * 127 + 1], -128.0f);
  EXPECT_EQ(b1.samples[0], 129.0f);
  EXPECT_EQ(b2.samples[2 * 43], 300.0f);
  for (int f = 44; f < 128; ++f) {
    EXPECT_EQ(b2.samples[2 * f], 0.0f);
    EXPECT_EQ(b2.samples[2 * f + 1], 0.0f);
  }
  EXPECT_EQ(seg->blocks[3].frameCount, 0u);
  EXPECT_EQ(seg->blocks[3].sequence, 0u);
}

// Catches audio leaking out while the voice flag is clear, or a null sample pointer crashing.
TEST_F(Segment, WriteWithVoiceClearOrNullSamplesStoresSilence) {
  Write(64, false);
  for (int i = 0; i < 128; ++i) EXPECT_EQ(seg->blocks[0].samples[i], 0.0f);
  EXPECT_EQ(seg->blocks[0].frameCount, 64u);
  EXPECT_EQ(seg->blocks[0].voiceActive, 0u);
  EXPECT_EQ(seg->header.voiceActive, 0u);
  EXPECT_EQ(TiraloProducer_WriteFrames(&producer, nullptr, 100, true, 5), 100u);
  EXPECT_EQ(seg->blocks[1].frameCount, 36u);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(seg->blocks[1].samples[i], 0.0f);
}

// Catches a zero-frame write that moves the position instead of only refreshing liveness.
TEST_F(Segment, ZeroFrameWriteOnlyRefreshesHeartbeatAndVoice) {
  Write(10);
  EXPECT_EQ(TiraloProducer_WriteFrames(&producer, nullptr, 0, false, 4321), 0u);
  EXPECT_EQ(seg->header.heartbeatMs, 4321u);
  EXPECT_EQ(seg->header.voiceActive, 0u);
  EXPECT_EQ(seg->header.writePosition, 10u);
  TiraloProducer_UpdateHeartbeat(&producer, 5000, true);
  EXPECT_EQ(seg->header.heartbeatMs, 5000u);
  EXPECT_EQ(seg->header.voiceActive, 1u);
}

// Catches a fresh segment being played or counted as an underrun.
TEST_F(Segment, FreshSegmentGivesSilenceUnprimedWithoutUnderrun) {
  auto fresh = std::make_unique<TiraloSegment>();
  TiraloSegment_FormatFirstTime(fresh.get(), 0, 1);
  for (int i = 0; i < 3; ++i) {
    std::vector<float> out(960, 9.0f);
    EXPECT_EQ(TiraloConsumer_ReadFrames(&consumer, fresh.get(), out.data(), 480, 100), 480u);
    EXPECT_TRUE(AllSilent(out));
    EXPECT_EQ(consumer.primed, 0);
    EXPECT_EQ(consumer.underruns, 0u);
  }
}

// Catches a wrong priming latency: each request size must start L frames behind the writer.
TEST_F(Segment, PrimingLatencyFollowsRequestSize) {
  Write(10000);
  struct Case {
    uint32_t frames;
    uint64_t latency;
  };
  const Case cases[] = {{480, 1440},  {32, 1440},   {481, 1443}, {1000, 3000},
                        {2730, 8190}, {4000, 8192}, {4096, 8192}};
  for (const Case& c : cases) {
    TiraloConsumer reader{};
    auto out = Read(reader, c.frames);
    EXPECT_EQ(FirstPosition(out), 10000 - c.latency) << c.frames;
    EXPECT_EQ(reader.readPosition, 10000 - c.latency + c.frames) << c.frames;
    EXPECT_EQ(reader.primed, 1);
    EXPECT_EQ(reader.generation, kGen);
  }
  // The example: 480 frames after priming on 10,000 written start at position 8,560.
  TiraloConsumer reader{};
  EXPECT_EQ(FirstPosition(Read(reader, 480)), 8560u);
}

// Catches a reader that primes before the writer is L frames ahead and then runs at its
// heels (priming at 0 gave 2 to 20 ms of latency and a dropout on every late write), or that
// counts the wait as an underrun or wraps its position below 0.
TEST_F(Segment, PrimingWaitsUntilTheWriterIsLFramesAhead) {
  struct Step {
    uint32_t write;  // frames written before the read
    int64_t first;   // stream position of the first frame read; -1: silence, still unprimed
  };
  struct Case {
    uint32_t frames;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {480, {{0, -1}, {1000, -1}, {439, -1}, {1, 0}, {480, 480}, {480, 960}}},  // L 1,440
      {512, {{100, -1}, {1435, -1}, {2000, 1999}, {512, 2511}}},                // L 1,536
      {4000, {{4000, -1}, {4191, -1}, {1, 0}, {4000, 4000}}},                   // L 8,192
      {32, {{1439, -1}, {5000, 6439 - 1440}, {32, 6439 - 1440 + 32}}},
  };
  for (const Case& c : cases) {
    Fresh();
    for (const Step& step : c.steps) {
      if (step.write > 0) Write(step.write);
      const uint64_t w = producer.framesWritten;
      auto out = Read(consumer, c.frames);
      if (step.first < 0) {
        EXPECT_TRUE(AllSilent(out)) << c.frames << " at w " << w;
        EXPECT_EQ(consumer.primed, 0) << c.frames << " at w " << w;
        EXPECT_LE(consumer.readPosition, w) << c.frames << " at w " << w;
      } else {
        EXPECT_EQ(FirstPosition(out), uint64_t(step.first)) << c.frames << " at w " << w;
        EXPECT_EQ(consumer.primed, 1);
      }
    }
    EXPECT_EQ(consumer.underruns, 0u) << c.frames;
    EXPECT_EQ(consumer.discardedChunks, 0u) << c.frames;
  }
}

namespace {

// Everything a run of reads delivered, checked as one stream: every sounding frame must be
// the one after the previous sounding frame, so a repeated or skipped frame shows.
struct Delivery {
  int64_t next = -1;  // position the next sounding frame must carry; -1 before the first
  uint64_t sounding = 0;
  std::string fault;

  // Takes one read's output; returns how many of its frames sounded.
  uint32_t Take(const std::vector<float>& v) {
    uint32_t n = 0;
    for (size_t i = 0; i < v.size() / 2; ++i) {
      const float l = v[2 * i], r = v[2 * i + 1];
      if (l == 0.0f && r == 0.0f) continue;
      const int64_t pos = int64_t(l) - 1;
      if (fault.empty() && (r != -l || pos < 0 || (next >= 0 && pos != next))) {
        fault = "frame at " + std::to_string(pos) + ", expected " + std::to_string(next);
      }
      next = pos + 1;
      ++sounding;
      ++n;
    }
    return n;
  }
};

}  // namespace

// Catches a reader that, after catching up with a stalled writer, replays or skips audio, or
// resumes at the writer's heels instead of rebuilding its margin (it would drop out again on
// every late write), or counts one underrun many times.
TEST_F(Segment, AfterAnUnderrunTheReaderWaitsForItsMarginAndResumesWhereItStopped) {
  struct Case {
    uint32_t frames;        // per read; the writer writes as much before each read
    int stallReads;         // reads during which the writer writes nothing
    int partialReads;       // reads that reach the writer part-way (sound, then silence)
    int silentReads;        // reads of silence only
    uint64_t resumeBehind;  // w - first position of the read that resumes
  };
  const Case cases[] = {
      {480, 3, 0, 3, 1440},    // reaches the writer exactly at the end of a read
      {480, 10, 0, 10, 1440},  // a long stall: still one underrun
      {512, 4, 0, 4, 1536},
      {128, 15, 1, 15, 1536},  // 1,440 is not a multiple of 128: resumes 1,536 behind
      {4000, 3, 1, 3, 12000},  // L 8,192 in writes of 4,000
  };
  constexpr int kStallAt = 10, kRounds = 60;
  for (const Case& c : cases) {
    Fresh();
    Write(20000);
    Delivery d;
    int partial = 0, silent = 0, resumed = 0;
    bool waiting = false;
    for (int round = 0; round < kRounds; ++round) {
      const bool stalled = round >= kStallAt && round < kStallAt + c.stallReads;
      if (!stalled) Write(c.frames);
      const uint64_t w = producer.framesWritten;
      const uint64_t behind = w - consumer.readPosition;
      auto out = Read(consumer, c.frames);
      const uint32_t n = d.Take(out);
      if (n == 0) {
        ++silent;
        waiting = true;
      } else if (n < c.frames) {
        ++partial;
      } else if (waiting) {
        waiting = false;
        ++resumed;
        EXPECT_EQ(behind, c.resumeBehind) << c.frames << " round " << round;
      }
      if (round > kStallAt + 2 * c.stallReads + 3) {  // long after: keeps its distance
        EXPECT_EQ(n, c.frames) << c.frames << " round " << round;
        EXPECT_GE(w - (consumer.readPosition - c.frames), c.resumeBehind) << c.frames;
      }
    }
    EXPECT_EQ(d.fault, "") << c.frames;
    EXPECT_EQ(consumer.underruns, 1u) << c.frames;
    EXPECT_EQ(partial, c.partialReads) << c.frames;
    EXPECT_EQ(silent, c.silentReads) << c.frames;
    EXPECT_EQ(resumed, 1) << c.frames;
    // Nothing was skipped: every frame from the priming point to the end was played once.
    EXPECT_EQ(uint64_t(d.next), consumer.readPosition) << c.frames;
    EXPECT_EQ(consumer.discardedChunks, 0u) << c.frames;
  }
}

// Catches dropouts in the commonest set-up: a producer fed 480 frames every 10 ms and a
// device reading 512 frames every 10.67 ms, both starting together (the producer started
// while a recording application already reads). In simulated time, so it is exact: after
// the first reads of silence, not one dropout in 10 s.
TEST_F(Segment, SteadyWriterOf480AndReaderOf512DeliverWithoutDropouts) {
  struct Case {
    uint64_t readerPhase;  // frames after the writer's first write
    bool writerFirstOnTies;
  };
  const Case cases[] = {{0, true}, {0, false}, {100, true}, {479, false}};
  constexpr uint64_t kEnd = 48000 * 10;
  for (const Case& c : cases) {
    Fresh();
    Delivery d;
    int leadingSilence = 0;
    uint64_t primedBehind = 0;
    uint64_t nextWrite = 0, nextRead = c.readerPhase;
    while (nextRead < kEnd) {
      const bool write = nextWrite < nextRead || (nextWrite == nextRead && c.writerFirstOnTies);
      if (write) {
        Write(480);
        nextWrite += 480;
        continue;
      }
      const uint64_t w = producer.framesWritten;
      auto out = Read(consumer, 512);
      const uint32_t n = d.Take(out);
      if (d.sounding == 0) {
        ++leadingSilence;
      } else {
        EXPECT_EQ(n, 512u) << "dropout at " << nextRead << " (phase " << c.readerPhase << ")";
        if (primedBehind == 0) primedBehind = w - (consumer.readPosition - 512);
      }
      nextRead += 512;
    }
    EXPECT_EQ(d.fault, "") << c.readerPhase;
    EXPECT_EQ(primedBehind, 1536u) << c.readerPhase;
    EXPECT_LE(leadingSilence, 4) << c.readerPhase;  // until the writer is 1,536 frames ahead
    EXPECT_EQ(consumer.underruns, 0u) << c.readerPhase;
    EXPECT_EQ(consumer.discardedChunks, 0u) << c.readerPhase;
    EXPECT_GT(d.sounding, kEnd - 4 * 512 - 1536 - 512) << c.readerPhase;
  }
}

// Catches a reader that loses its place between requests or re-primes without cause.
TEST_F(Segment, ConsecutiveReadsAreContiguous) {
  Write(10000);
  uint64_t expect = 8560;
  for (int i = 0; i < 5; ++i) {
    auto out = Read(consumer, 480);
    EXPECT_EQ(FirstPosition(out), expect);
    expect += 480;
    Write(480);
  }
  EXPECT_EQ(consumer.underruns, 0u);
  EXPECT_EQ(consumer.discardedChunks, 0u);
}

// Catches a stale producer being played, and a zero heartbeat (never written) taken as stale.
TEST_F(Segment, StaleHeartbeatSilencesAndZeroHeartbeatDoesNot) {
  Write(10000, true, 1000);
  struct Case {
    uint64_t heartbeat;
    uint64_t now;
    bool audible;
  };
  const Case cases[] = {
      {1000, 1500, true},    {1000, 1501, false}, {1000, 0, true},
      {0, 999999, true},     {1000, 900, true},  // reader clock behind the heartbeat
      {~0ull - 10, 5, true},  // a heartbeat near the top must not wrap into "stale"
  };
  for (const Case& c : cases) {
    TiraloProducer_UpdateHeartbeat(&producer, c.heartbeat, true);
    TiraloConsumer reader{};
    auto out = Read(reader, 480, c.now);
    EXPECT_EQ(!AllSilent(out), c.audible) << c.heartbeat << " " << c.now;
    EXPECT_EQ(TiraloConsumer_IsVoiceActive(&reader, seg.get(), c.now), c.audible);
    EXPECT_EQ(reader.primed, c.audible ? 1 : 0);
    if (!c.audible) {
      EXPECT_EQ(reader.readPosition, 10000u);
    }
  }
}

// Catches the edge of speech being cut: a reader that is playing finishes exactly what was
// written with the voice on (each block by its own flag), then falls silent and unprimed
// without an underrun, and starts L behind again when the voice comes back. A reader that
// was not playing stays silent.
TEST_F(Segment, VoiceOffPlaysWhatWasWrittenWithVoiceOnThenUnprimes) {
  Write(10000);
  EXPECT_EQ(FirstPosition(Read(consumer, 480)), 8560u);
  Write(300, false);  // the tail of the talk, written with the voice off
  EXPECT_FALSE(TiraloConsumer_IsVoiceActive(&consumer, seg.get(), 1000));
  TiraloConsumer late{};
  EXPECT_TRUE(AllSilent(Read(late, 480)));
  EXPECT_EQ(late.primed, 0);

  EXPECT_EQ(FirstPosition(Read(consumer, 480)), 9040u);
  EXPECT_EQ(FirstPosition(Read(consumer, 480)), 9520u);  // the last frames with the voice on
  EXPECT_TRUE(AllSilent(Read(consumer, 480)));           // 10,000 to 10,299 were written voice off
  EXPECT_EQ(consumer.readPosition, 10300u);
  EXPECT_EQ(consumer.primed, 0);  // caught up with the voice off
  EXPECT_TRUE(AllSilent(Read(consumer, 480)));
  EXPECT_EQ(consumer.underruns, 0u);
  EXPECT_EQ(consumer.discardedChunks, 0u);
  Write(2000);  // voice back: restart 1,440 frames behind
  EXPECT_EQ(FirstPosition(Read(consumer, 480)), 12300u - 1440u);
}

namespace {

// A writer and a reader in simulated time (frames at 48 kHz), so the timing is exact.
struct LiveRun {
  SegmentFixture& f;
  uint64_t now = 0, nextWrite = 0, nextRead = 0;
  uint32_t chunk = 480;
  // Writes due in [heldFrom, heldUntil) are held back and sent at heldUntil all at once.
  uint64_t heldFrom = UINT64_MAX, heldUntil = 0;
  Delivery d;
  uint64_t lastBehind = 0;  // writer minus reader after the last read

  void RunUntil(uint64_t end, uint32_t readFrames) {
    while (nextRead < end) {
      const uint64_t due = nextWrite < heldFrom || nextWrite >= heldUntil ? nextWrite : heldUntil;
      if (due <= nextRead) {
        f.Write(chunk);
        nextWrite += chunk;
        continue;
      }
      auto out = f.Read(f.consumer, readFrames);
      d.Take(out);
      lastBehind = f.producer.framesWritten - f.consumer.readPosition;
      nextRead += readFrames;
    }
  }
};

}  // namespace

// Catches latency that only ever grows: a reader left well beyond its latency (a stalled
// writer's backlog, a shorter device period) must skip forward to it in one step after a
// short while, counted once; ordinary lateness of a writer must never make it skip.
TEST_F(Segment, AReaderThatStaysLateSkipsForwardToItsLatency) {
  struct Case {
    const char* what;
    uint64_t heldFrom, heldFor;  // writes held back, then sent at once
    uint32_t framesBefore, framesAfter;
    uint32_t skips;
    uint64_t behindAtEnd;  // at most
  };
  const Case cases[] = {
      {"200 ms stall with backlog", 96000, 9600, 512, 512, 1, 1536 + 480 + 512},
      {"period 1,024 -> 256", UINT64_MAX, 0, 1024, 256, 1, 1440 + 480 + 256},
      {"period 512 -> 1,024", UINT64_MAX, 0, 512, 1024, 0, 3072 + 480 + 1024},
      {"writer 50 ms late once", 96000, 2400, 512, 512, 0, 1536 + 2048},  // within the excess
      {"steady", UINT64_MAX, 0, 512, 512, 0, 1536 + 480 + 512},
  };
  for (const Case& c : cases) {
    Fresh();
    LiveRun run{*this, 0, 0, 0, 480, UINT64_MAX, 0, Delivery{}, 0};
    run.heldFrom = c.heldFrom;
    run.heldUntil = c.heldFrom + c.heldFor;
    run.RunUntil(48000 * 3, c.framesBefore);
    run.RunUntil(48000 * 6, c.framesAfter);
    EXPECT_EQ(consumer.skips, c.skips) << c.what;
    EXPECT_LE(run.lastBehind, c.behindAtEnd) << c.what;
    EXPECT_EQ(consumer.discardedChunks, 0u) << c.what;
  }
}

// Catches a skip that jumps somewhere other than the latency, or happens before the reader
// has been late for 200 ms of reads.
TEST_F(Segment, ASkipLandsExactlyOnTheLatencyAfterTheHold) {
  Write(20000);
  EXPECT_EQ(FirstPosition(Read(consumer, 480)), 20000u - 1440u);
  Write(480 + 5000);  // now 1,440 + 5,000 behind: beyond 1,440 + 1,920
  uint32_t readsBeforeSkip = 0;
  while (consumer.skips == 0 && readsBeforeSkip < 100) {
    const uint64_t before = consumer.readPosition;
    auto out = Read(consumer, 480);
    ++readsBeforeSkip;
    if (consumer.skips == 0) {
      EXPECT_EQ(FirstPosition(out), before);
    } else {
      EXPECT_EQ(FirstPosition(out), producer.framesWritten - 1440u);
    }
    Write(480);
  }
  EXPECT_EQ(readsBeforeSkip, 9600u / 480u);  // the read that completes 200 ms skips
  EXPECT_EQ(consumer.skips, 1u);
  EXPECT_EQ(consumer.underruns, 0u);
}

// Catches data of a previous producer session being played after a new one attaches.
TEST_F(Segment, NewGenerationReprimesAndDiscardsOldBlocks) {
  Write(10000);
  Read(consumer, 480);
  TiraloProducer_ResetGeneration(&producer, kGen + 1);
  EXPECT_EQ(seg->header.writePosition, 0u);
  EXPECT_EQ(TiraloSegment_ReadProducerGeneration(seg.get()), kGen + 1);
  Write(3000);
  auto out = Read(consumer, 480);
  EXPECT_EQ(consumer.generation, kGen + 1);
  EXPECT_EQ(FirstPosition(out), 3000u - 1440u);
  // Blocks the new session has not reached still hold the old generation: silence.
  TiraloProducer_ResetGeneration(&producer, kGen + 2);
  TiraloProducer_WriteFrames(&producer, nullptr, 0, true, 1000);
  seg->header.writePosition = 9000;  // claims more than the new session wrote
  TiraloConsumer reader{};
  const uint32_t before = reader.discardedChunks;
  EXPECT_TRUE(AllSilent(Read(reader, 480)));
  EXPECT_GT(reader.discardedChunks, before);
}

// Catches a block from an earlier lap of the ring being delivered as current audio.
TEST_F(Segment, BlockFromAnEarlierLapIsSilence) {
  Write(16384 + 128);  // lap 2 has overwritten block 0 only
  // Block 1 still holds frames 128..255 of lap 1; a reader at 16,512 must not play them.
  seg->header.writePosition = 16384 + 256;  // as if the writer had published block 1 already
  TiraloConsumer reader{};
  reader.generation = kGen;
  reader.primed = 1;
  reader.readPosition = 16384 + 128;
  const uint32_t before = reader.discardedChunks;
  auto out = Read(reader, 128);
  EXPECT_TRUE(AllSilent(out));
  EXPECT_EQ(reader.discardedChunks, before + 1);
  EXPECT_EQ(reader.readPosition, 16384u + 256u);
}

// Catches torn (odd sequence) and short blocks being delivered.
TEST_F(Segment, BlockBeingWrittenOrTooShortIsSilenceForThatChunkOnly) {
  Write(10000);
  TiraloConsumer reader{};
  reader.generation = kGen;
  reader.primed = 1;
  reader.readPosition = 128 * 70;
  seg->blocks[71].sequence |= 1;  // being written
  auto out = Read(reader, 384);
  EXPECT_EQ(out[0], float(128 * 70 + 1));
  EXPECT_TRUE(AllSilent(std::vector<float>(out.begin() + 256, out.begin() + 512)));
  EXPECT_EQ(out[512], float(128 * 72 + 1));
  EXPECT_EQ(reader.discardedChunks, 1u);
  seg->blocks[71].sequence += 1;
  seg->blocks[73].frameCount = 0;  // shorter than needed
  out = Read(reader, 256);
  EXPECT_TRUE(AllSilent(std::vector<float>(out.begin(), out.begin() + 256)));
  EXPECT_EQ(out[256], float(128 * 74 + 1));
  EXPECT_EQ(reader.discardedChunks, 2u);
}

// Catches a reader ahead of the writer reading garbage instead of pulling back, or then
// playing at the writer's heels instead of waiting for its margin.
TEST_F(Segment, ReaderAheadOfWriterUnderrunsAndPullsBack) {
  Write(5000);
  consumer.generation = kGen;
  consumer.primed = 1;
  consumer.readPosition = 6000;
  EXPECT_TRUE(AllSilent(Read(consumer, 256)));
  EXPECT_EQ(consumer.underruns, 1u);
  EXPECT_EQ(consumer.readPosition, 5000u);
  Write(1439);  // L is 1,440 for reads of 256
  EXPECT_TRUE(AllSilent(Read(consumer, 256)));
  EXPECT_EQ(consumer.readPosition, 5000u);
  Write(1);
  EXPECT_EQ(FirstPosition(Read(consumer, 256)), 5000u);
  EXPECT_EQ(consumer.underruns, 1u);
  EXPECT_EQ(consumer.primed, 1);
}

// Catches a reader that fell a full ring behind replaying overwritten data.
TEST_F(Segment, ReaderMoreThanARingBehindSkipsAhead) {
  Write(39936);  // a block boundary, so the oldest block in the ring is whole
  consumer.generation = kGen;
  consumer.primed = 1;
  consumer.readPosition = 1000;
  auto out = Read(consumer, 256);
  EXPECT_EQ(FirstPosition(out), 39936u - 16384u);
  EXPECT_EQ(consumer.discardedChunks, 0u);
}

// Catches NaN or infinity reaching the recording application, or finite values altered.
TEST_F(Segment, NonFiniteSamplesBecomeZeroFiniteOnesPassUnchanged) {
  const float inf = std::numeric_limits<float>::infinity();
  const float values[] = {std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::signaling_NaN(),
                          inf,
                          -inf,
                          -std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::denorm_min(),
                          -std::numeric_limits<float>::denorm_min(),
                          std::numeric_limits<float>::max(),
                          std::numeric_limits<float>::lowest(),
                          1e30f,
                          -0.0f,
                          0.5f};
  const size_t n = sizeof values / sizeof values[0];
  std::vector<float> samples(3000 * 2, 0.25f);
  for (size_t i = 0; i < n; ++i) samples[1560 * 2 + i] = values[i];
  TiraloProducer_WriteFrames(&producer, samples.data(), 3000, true, 1000);
  auto out = Read(consumer, 480);  // starts at 3000 - 1440 = 1560
  for (size_t i = 0; i < n; ++i) {
    if (std::isfinite(values[i])) {
      EXPECT_EQ(memcmp(&out[i], &values[i], 4), 0) << i;
    } else {
      EXPECT_EQ(out[i], 0.0f) << i;
      EXPECT_FALSE(std::signbit(out[i])) << i;
    }
  }
  for (float f : out) EXPECT_TRUE(std::isfinite(f));
}

// Catches consumers sharing state: each keeps its own position at its own request size.
TEST_F(Segment, TwoConsumersAtDifferentSizesStayIndependent) {
  Write(10000);
  TiraloConsumer small{}, large{};
  uint64_t expectSmall = 10000 - 1440, expectLarge = 10000 - 8192;
  EXPECT_EQ(FirstPosition(Read(large, 4000)), expectLarge);
  EXPECT_EQ(FirstPosition(Read(small, 128)), expectSmall);
  expectLarge += 4000;
  expectSmall += 128;
  for (int round = 0; round < 6; ++round) {
    Write(4000);
    EXPECT_EQ(FirstPosition(Read(large, 4000)), expectLarge);
    expectLarge += 4000;
    for (int i = 0; i < 31; ++i) {
      EXPECT_EQ(FirstPosition(Read(small, 128)), expectSmall);
      expectSmall += 128;
    }
  }
  EXPECT_EQ(small.underruns + large.underruns, 0u);
  EXPECT_EQ(small.discardedChunks + large.discardedChunks, 0u);
}

// Catches withdrawn audio that a reader could still play after the producer left.
TEST_F(Segment, ZeroPublishedAudioSilencesEveryBlock) {
  Write(20000);
  const uint64_t seqBefore = seg->blocks[5].sequence;
  TiraloProducer_ZeroPublishedAudio(&producer);
  for (const TiraloSegmentBlock& b : seg->blocks) {
    EXPECT_EQ(b.frameCount, 0u);
    EXPECT_EQ(b.voiceActive, 0u);
    EXPECT_EQ(b.sequence % 2, 0u);
    for (float f : b.samples) ASSERT_EQ(f, 0.0f);
  }
  EXPECT_EQ(seg->blocks[5].sequence, seqBefore + 2);
  TiraloConsumer reader{};
  EXPECT_TRUE(AllSilent(Read(reader, 480)));
  EXPECT_GT(reader.discardedChunks, 0u);
}

// Catches Init and Reset leaving a stale position or counter behind.
TEST(Consumer, InitAndResetClearEveryField) {
  TiraloConsumer c{7, 8, 1, 9, 10, 1, 11, 12};
  TiraloConsumer_Reset(&c);
  EXPECT_EQ(c.generation, 0u);
  EXPECT_EQ(c.readPosition, 0u);
  EXPECT_EQ(c.primed, 0);
  EXPECT_EQ(c.underruns, 0u);
  EXPECT_EQ(c.discardedChunks, 0u);
  EXPECT_EQ(c.awaitingMargin, 0);
  EXPECT_EQ(c.skips, 0u);
  EXPECT_EQ(c.lateFrames, 0u);
  TiraloConsumer d{7, 8, 1, 9, 10, 1, 11, 12};
  TiraloConsumer_Init(&d);
  EXPECT_EQ(d.generation + d.readPosition + d.primed + d.underruns + d.discardedChunks +
                d.awaitingMargin + d.skips + d.lateFrames,
            0u);
  TiraloConsumer_Init(nullptr);
  TiraloConsumer_Reset(nullptr);
}

// Catches generation numbers that repeat or go back when several threads ask at once.
TEST(Clock, GenerationIdsAreNonZeroAndStrictlyIncreasingAcrossThreads) {
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::vector<uint64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) got[t].push_back(TiraloClock_NewGenerationId());
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint64_t> all;
  for (auto& v : got) {
    for (size_t i = 0; i < v.size(); ++i) {
      EXPECT_NE(v[i], 0u);
      if (i > 0) {
        EXPECT_GT(v[i], v[i - 1]);
      }
      all.insert(v[i]);
    }
  }
  EXPECT_EQ(all.size(), size_t(kThreads * kEach));
  EXPECT_GT(TiraloClock_NewGenerationId(), *all.rbegin());
}

// Catches a millisecond clock that is not the monotonic one the reader compares against.
TEST(Clock, NowMsFollowsTheMonotonicClock) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t before = uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
  const uint64_t now = TiraloClock_NowMs();
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t after = uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}
