// The voice segment: one stereo 48 kHz stream from one producer process to any number of
// readers in other processes (the TiraloRemote device runs as another user). A 128-byte
// header and a ring of 128 blocks of 128 frames, each block under its own sequence counter.
//
// The layout is a wire format between processes: plain structs whose offsets are checked at
// compile time. Every access to shared memory goes through std::atomic_ref, so a reader never
// races the writer in the language's sense and a foreign writer can at worst make a reader
// discard data, never crash it.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace tiralo {

inline constexpr uint32_t kTiraloSegmentMagic = 0x544C5254u;  // "TLRT"
inline constexpr uint32_t kTiraloSegmentVersion = 1;
inline constexpr uint32_t kTiraloSegmentHeaderBytes = 128;
inline constexpr uint32_t kTiraloSegmentSampleRate = 48000;
inline constexpr uint16_t kTiraloSegmentChannels = 2;
inline constexpr uint16_t kTiraloSegmentBlockFrames = 128;
inline constexpr uint32_t kTiraloSegmentBlockCount = 128;
inline constexpr uint32_t kTiraloSegmentCapacityFrames =
    uint32_t(kTiraloSegmentBlockFrames) * kTiraloSegmentBlockCount;  // 16,384
inline constexpr uint32_t kTiraloSegmentBlockBytes = 1088;
inline constexpr uint32_t kTiraloSegmentBytes =
    kTiraloSegmentHeaderBytes + kTiraloSegmentBlockCount * kTiraloSegmentBlockBytes;  // 139,392
// A heartbeat older than this (by the reader's clock) means the producer is gone.
inline constexpr uint64_t kTiraloHeartbeatStaleMs = 500;
// Consumer latency bounds, in frames.
inline constexpr uint32_t kTiraloConsumerMinLatency = 1440;  // 30 ms
inline constexpr uint32_t kTiraloConsumerMaxLatency = 8192;
// Live voice must not stay late: a reader that has been more than a few periods (at least
// 20 ms) beyond its latency for 200 ms of reads in a row skips forward to its latency in one
// step, as a jitter buffer does after a stall followed by a backlog.
inline constexpr uint32_t kTiraloConsumerSkipPeriods = 4;
inline constexpr uint32_t kTiraloConsumerSkipMinExcess = 960;
inline constexpr uint32_t kTiraloConsumerSkipHoldFrames = 9600;

struct TiraloSegmentHeader {
  uint32_t magic;
  uint32_t version;
  uint32_t headerBytes;
  uint32_t segmentBytes;
  uint32_t sampleRate;
  uint16_t channels;
  uint16_t blockFrames;
  uint32_t blockCount;
  uint32_t capacityFrames;
  uint64_t producerGeneration;
  uint64_t writePosition;
  uint64_t heartbeatMs;
  uint32_t voiceActive;
  int32_t producerPid;
  uint8_t reserved[64];
};

struct TiraloSegmentBlock {
  uint64_t sequence;  // odd while the producer writes the block
  uint64_t generation;
  uint64_t startFrame;
  uint32_t sampleRate;
  uint32_t channels;
  uint32_t frameCount;
  uint32_t voiceActive;
  uint32_t reserved0;
  uint8_t reserved1[20];
  float samples[kTiraloSegmentBlockFrames * kTiraloSegmentChannels];  // interleaved L, R
};

struct TiraloSegment {
  TiraloSegmentHeader header;
  TiraloSegmentBlock blocks[kTiraloSegmentBlockCount];
};

static_assert(std::is_standard_layout_v<TiraloSegment>);
static_assert(std::is_trivially_copyable_v<TiraloSegment>);
static_assert(sizeof(TiraloSegmentHeader) == 128);
static_assert(offsetof(TiraloSegmentHeader, magic) == 0);
static_assert(offsetof(TiraloSegmentHeader, version) == 4);
static_assert(offsetof(TiraloSegmentHeader, headerBytes) == 8);
static_assert(offsetof(TiraloSegmentHeader, segmentBytes) == 12);
static_assert(offsetof(TiraloSegmentHeader, sampleRate) == 16);
static_assert(offsetof(TiraloSegmentHeader, channels) == 20);
static_assert(offsetof(TiraloSegmentHeader, blockFrames) == 22);
static_assert(offsetof(TiraloSegmentHeader, blockCount) == 24);
static_assert(offsetof(TiraloSegmentHeader, capacityFrames) == 28);
static_assert(offsetof(TiraloSegmentHeader, producerGeneration) == 32);
static_assert(offsetof(TiraloSegmentHeader, writePosition) == 40);
static_assert(offsetof(TiraloSegmentHeader, heartbeatMs) == 48);
static_assert(offsetof(TiraloSegmentHeader, voiceActive) == 56);
static_assert(offsetof(TiraloSegmentHeader, producerPid) == 60);
static_assert(offsetof(TiraloSegmentHeader, reserved) == 64);
static_assert(sizeof(TiraloSegmentBlock) == kTiraloSegmentBlockBytes);
static_assert(offsetof(TiraloSegmentBlock, sequence) == 0);
static_assert(offsetof(TiraloSegmentBlock, generation) == 8);
static_assert(offsetof(TiraloSegmentBlock, startFrame) == 16);
static_assert(offsetof(TiraloSegmentBlock, sampleRate) == 24);
static_assert(offsetof(TiraloSegmentBlock, channels) == 28);
static_assert(offsetof(TiraloSegmentBlock, frameCount) == 32);
static_assert(offsetof(TiraloSegmentBlock, voiceActive) == 36);
static_assert(offsetof(TiraloSegmentBlock, reserved0) == 40);
static_assert(offsetof(TiraloSegmentBlock, reserved1) == 44);
static_assert(offsetof(TiraloSegmentBlock, samples) == 64);
static_assert(offsetof(TiraloSegment, blocks) == 128);
static_assert(sizeof(TiraloSegment) == kTiraloSegmentBytes);
// Shared-memory atomics must not fall back to a lock: the lock would live in one process only.
static_assert(std::atomic_ref<uint64_t>::is_always_lock_free);
static_assert(std::atomic_ref<uint32_t>::is_always_lock_free);
static_assert(std::atomic_ref<int32_t>::is_always_lock_free);
static_assert(std::atomic_ref<uint16_t>::is_always_lock_free);
static_assert(std::atomic_ref<float>::is_always_lock_free);
static_assert(alignof(TiraloSegmentHeader) >= std::atomic_ref<uint64_t>::required_alignment);
static_assert(alignof(TiraloSegmentBlock) >= std::atomic_ref<uint64_t>::required_alignment);

// One per producer process.
struct TiraloProducer {
  TiraloSegment* segment;
  uint64_t generation;
  uint64_t framesWritten;  // in this generation
  int32_t pid;
  uint8_t attached;
};

// One per reading client; clients never share one.
struct TiraloConsumer {
  uint64_t generation;  // the producer generation being followed
  uint64_t readPosition;
  uint8_t primed;
  uint32_t underruns;
  uint32_t discardedChunks;
  // Set when the reader caught up with the writer: it plays silence until the writer is a
  // full latency ahead again, then carries on from readPosition. Resuming at once would
  // leave it at the writer's heels, dropping out on every late write.
  uint8_t awaitingMargin;
  uint32_t skips;       // times it skipped forward to its latency
  uint64_t lateFrames;  // frames read in a row while well beyond its latency
};

// ---- Segment ---------------------------------------------------------------------------
// True when the header constants hold exactly the voice segment's geometry (false for null).
bool TiraloSegment_ValidateGeometry(const TiraloSegment* segment);
uint64_t TiraloSegment_ReadHeartbeatMs(const TiraloSegment* segment);         // 0 for null
uint64_t TiraloSegment_ReadProducerGeneration(const TiraloSegment* segment);  // 0 for null
int32_t TiraloSegment_ReadProducerPid(const TiraloSegment* segment);          // 0 for null
// Zeroes the whole segment and writes a fresh header and blocks of the given generation.
void TiraloSegment_FormatFirstTime(TiraloSegment* segment, uint64_t generation, int32_t pid);

// ---- Producer (single writer thread; the heartbeat may come from a second thread) -------
bool TiraloProducer_Attach(TiraloProducer* producer, TiraloSegment* segment, uint64_t generation,
                           int32_t pid);
bool TiraloProducer_InitNew(TiraloProducer* producer, TiraloSegment* segment, uint64_t generation,
                            int32_t pid);
void TiraloProducer_Init(TiraloProducer* producer, TiraloSegment* segment, uint64_t generation,
                         int32_t pid);
// samples: frames x 2 interleaved floats, or null for silence. Returns the frames written.
// Real-time safe: no allocation, lock or system call.
uint32_t TiraloProducer_WriteFrames(TiraloProducer* producer, const float* samples, uint32_t frames,
                                    bool voiceActive, uint64_t nowMs);
void TiraloProducer_UpdateHeartbeat(TiraloProducer* producer, uint64_t nowMs, bool voiceActive);
void TiraloProducer_ResetGeneration(TiraloProducer* producer, uint64_t generation);
// Silences every block (frameCount 0) so no reader plays this session's audio again.
void TiraloProducer_ZeroPublishedAudio(TiraloProducer* producer);

// ---- Consumer (real-time safe: no allocation, lock or system call) ---------------------
void TiraloConsumer_Init(TiraloConsumer* consumer);
void TiraloConsumer_Reset(TiraloConsumer* consumer);
// Fills exactly frames x 2 floats of output, with silence wherever the data is missing,
// stale, torn, foreign or non-finite. Returns frames (0 for a null consumer or output or
// frames 0). segment may be null, read-only, or hostile.
// A reader always plays L frames behind the writer (L = 3 x frames, 1,440 to 8,192): it
// stays silent and unprimed until the writer has written L frames, and after catching up
// with the writer it stays silent until the writer is L frames ahead again; one that stays
// well beyond L skips forward to L (kTiraloConsumerSkip*). Each block plays by the voice
// flag it was written with, so a reader that is playing finishes what was written with the
// voice on after the voice goes off, and only then falls silent.
uint32_t TiraloConsumer_ReadFrames(TiraloConsumer* consumer, const TiraloSegment* segment,
                                   float* output, uint32_t frames, uint64_t nowMs);
bool TiraloConsumer_IsVoiceActive(const TiraloConsumer* consumer, const TiraloSegment* segment,
                                  uint64_t nowMs);

// ---- Clock -------------------------------------------------------------------------------
// Milliseconds of the system-wide monotonic clock; producer and reader must use this one.
uint64_t TiraloClock_NowMs();
// Never 0, strictly increasing within a process, safe from several threads.
uint64_t TiraloClock_NewGenerationId();

}  // namespace tiralo
