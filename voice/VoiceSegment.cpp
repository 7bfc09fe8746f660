#include "voice/VoiceSegment.h"

#include <time.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/Clock.h"

namespace tiralo {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr auto kAcquire = std::memory_order_acquire;
constexpr auto kRelease = std::memory_order_release;

// Shared memory is only ever touched through atomic_ref: the other process may write at any
// moment. Loads work on read-only mappings too (plain loads on the targets we build for).
//
// Every store into a block releases and every load from one acquires. That is what makes the
// per-block seqlock sound without fences: a reader that sees any value of a newer write also
// sees that write's odd sequence on its second sequence load, so it discards the chunk. On
// x86-64 these are plain moves, and ThreadSanitizer (which does not model fences) checks it.
template <class T>
inline T Load(const T& field, std::memory_order order = kAcquire) {
  return std::atomic_ref<T>(const_cast<T&>(field)).load(order);
}
template <class T>
inline void Store(T& field, T value, std::memory_order order = kRelease) {
  std::atomic_ref<T>(field).store(value, order);
}

constexpr uint32_t kSamplesPerBlock = kTiraloSegmentBlockFrames * kTiraloSegmentChannels;

inline void Silence(float* out, uint64_t frames) {
  std::memset(out, 0, size_t(frames) * kTiraloSegmentChannels * sizeof(float));
}

// Stale when the reader's clock is more than 500 ms past the heartbeat. Written without
// hb + 500 so that a foreign heartbeat near the top of the range cannot wrap.
inline bool HeartbeatStale(uint64_t nowMs, uint64_t hb) {
  return nowMs != 0 && hb != 0 && nowMs > hb && nowMs - hb > kTiraloHeartbeatStaleMs;
}

// A producer whose session has been taken over (another producer attached to the same object
// since) must not touch it any more: its blocks, position and heartbeat would overwrite the
// newer session's.
inline bool ProducerUsable(const TiraloProducer* producer) {
  return producer != nullptr && producer->attached == 1 && producer->segment != nullptr &&
         TiraloSegment_ValidateGeometry(producer->segment) &&
         Load(producer->segment->header.producerGeneration) == Load(producer->generation, kRelaxed);
}

// Opens a block for writing: odd sequence first; the release stores that follow carry it.
inline uint64_t BeginBlockWrite(TiraloSegmentBlock& block) {
  const uint64_t odd = Load(block.sequence, kRelaxed) | 1u;
  Store(block.sequence, odd, kRelaxed);
  return odd;
}

inline void EndBlockWrite(TiraloSegmentBlock& block, uint64_t odd) {
  Store(block.sequence, odd + 1, kRelease);
}

inline void StoreSilence(float* samples, uint32_t first, uint32_t count) {
  for (uint32_t i = first; i < first + count; ++i) Store(samples[i], 0.0f);
}

}  // namespace

// ---- Segment -----------------------------------------------------------------------------

bool TiraloSegment_ValidateGeometry(const TiraloSegment* segment) {
  if (segment == nullptr) return false;
  const TiraloSegmentHeader& h = segment->header;
  return Load(h.magic) == kTiraloSegmentMagic && Load(h.version) == kTiraloSegmentVersion &&
         Load(h.headerBytes) == kTiraloSegmentHeaderBytes &&
         Load(h.segmentBytes) == kTiraloSegmentBytes &&
         Load(h.sampleRate) == kTiraloSegmentSampleRate &&
         Load(h.channels) == kTiraloSegmentChannels &&
         Load(h.blockFrames) == kTiraloSegmentBlockFrames &&
         Load(h.blockCount) == kTiraloSegmentBlockCount &&
         Load(h.capacityFrames) == kTiraloSegmentCapacityFrames;
}

uint64_t TiraloSegment_ReadHeartbeatMs(const TiraloSegment* segment) {
  return segment ? Load(segment->header.heartbeatMs, kAcquire) : 0;
}

uint64_t TiraloSegment_ReadProducerGeneration(const TiraloSegment* segment) {
  return segment ? Load(segment->header.producerGeneration, kAcquire) : 0;
}

int32_t TiraloSegment_ReadProducerPid(const TiraloSegment* segment) {
  return segment ? Load(segment->header.producerPid, kAcquire) : 0;
}

void TiraloSegment_FormatFirstTime(TiraloSegment* segment, uint64_t generation, int32_t pid) {
  if (segment == nullptr) return;
  // Only the creator formats, before the object is usable by anyone else.
  std::memset(static_cast<void*>(segment), 0, sizeof(TiraloSegment));
  TiraloSegmentHeader& h = segment->header;
  Store(h.magic, kTiraloSegmentMagic);
  Store(h.version, kTiraloSegmentVersion);
  Store(h.headerBytes, kTiraloSegmentHeaderBytes);
  Store(h.segmentBytes, kTiraloSegmentBytes);
  Store(h.sampleRate, kTiraloSegmentSampleRate);
  Store(h.channels, kTiraloSegmentChannels);
  Store(h.blockFrames, kTiraloSegmentBlockFrames);
  Store(h.blockCount, kTiraloSegmentBlockCount);
  Store(h.capacityFrames, kTiraloSegmentCapacityFrames);
  Store(h.producerGeneration, generation);
  Store(h.writePosition, uint64_t{0});
  Store(h.heartbeatMs, uint64_t{0});
  Store(h.voiceActive, 0u);
  Store(h.producerPid, pid);
  for (TiraloSegmentBlock& b : segment->blocks) {
    Store(b.generation, generation);
    Store(b.sampleRate, kTiraloSegmentSampleRate);
    Store(b.channels, uint32_t{kTiraloSegmentChannels});
  }
}

// ---- Producer ----------------------------------------------------------------------------

bool TiraloProducer_Attach(TiraloProducer* producer, TiraloSegment* segment, uint64_t generation,
                           int32_t pid) {
  if (producer == nullptr || segment == nullptr || !TiraloSegment_ValidateGeometry(segment)) {
    return false;
  }
  TiraloSegmentHeader& h = segment->header;
  Store(h.producerPid, pid, kRelease);
  Store(h.voiceActive, 0u, kRelease);
  Store(h.writePosition, uint64_t{0}, kRelease);
  Store(h.producerGeneration, generation, kRelease);
  producer->segment = segment;
  producer->generation = generation;
  producer->framesWritten = 0;
  producer->pid = pid;
  producer->attached = 1;
  return true;
}

bool TiraloProducer_InitNew(TiraloProducer* producer, TiraloSegment* segment, uint64_t generation,
                            int32_t pid) {
  if (producer == nullptr || segment == nullptr) return false;
  TiraloSegment_FormatFirstTime(segment, generation, pid);
  TiraloProducer_Attach(producer, segment, generation, pid);
  return true;
}

void TiraloProducer_Init(TiraloProducer* producer, TiraloSegment* segment, uint64_t generation,
                         int32_t pid) {
  TiraloProducer_InitNew(producer, segment, generation, pid);
}

uint32_t TiraloProducer_WriteFrames(TiraloProducer* producer, const float* samples, uint32_t frames,
                                    bool voiceActive, uint64_t nowMs) {
  if (!ProducerUsable(producer)) return 0;
  TiraloSegment* seg = producer->segment;
  TiraloSegmentHeader& h = seg->header;
  const uint32_t voice = voiceActive ? 1u : 0u;
  if (frames == 0) {
    Store(h.heartbeatMs, nowMs, kRelease);
    Store(h.voiceActive, voice, kRelease);
    return 0;
  }
  uint32_t done = 0;
  while (done < frames) {
    const uint64_t p = producer->framesWritten + done;
    const uint32_t o = uint32_t(p % kTiraloSegmentBlockFrames);
    TiraloSegmentBlock& b = seg->blocks[(p / kTiraloSegmentBlockFrames) % kTiraloSegmentBlockCount];
    const uint32_t k = std::min<uint32_t>(frames - done, kTiraloSegmentBlockFrames - o);

    // A block keeps its voice flag while it holds frames written with the voice on earlier
    // in this lap: the reader plays them by it. Frames written with the voice off are
    // silence whatever the flag says.
    const bool earlierVoice = o > 0 && Load(b.voiceActive, kRelaxed) != 0 &&
                              Load(b.generation, kRelaxed) == producer->generation &&
                              Load(b.startFrame, kRelaxed) == p - o;
    const uint64_t odd = BeginBlockWrite(b);
    Store(b.generation, producer->generation);
    Store(b.startFrame, p - o);
    Store(b.sampleRate, kTiraloSegmentSampleRate);
    Store(b.channels, uint32_t{kTiraloSegmentChannels});
    Store(b.voiceActive, earlierVoice ? 1u : voice);
    const uint32_t first = o * kTiraloSegmentChannels;
    const uint32_t count = k * kTiraloSegmentChannels;
    if (samples != nullptr && voiceActive) {
      const float* src = samples + size_t(done) * kTiraloSegmentChannels;
      for (uint32_t i = 0; i < count; ++i) Store(b.samples[first + i], src[i]);
    } else {
      StoreSilence(b.samples, first, count);
    }
    StoreSilence(b.samples, first + count, kSamplesPerBlock - first - count);
    Store(b.frameCount, o + k);
    EndBlockWrite(b, odd);
    done += k;
  }
  producer->framesWritten += frames;
  Store(h.writePosition, producer->framesWritten, kRelease);
  Store(h.heartbeatMs, nowMs, kRelease);
  Store(h.voiceActive, voice, kRelease);
  return frames;
}

void TiraloProducer_UpdateHeartbeat(TiraloProducer* producer, uint64_t nowMs, bool voiceActive) {
  if (!ProducerUsable(producer)) return;
  Store(producer->segment->header.heartbeatMs, nowMs, kRelease);
  Store(producer->segment->header.voiceActive, voiceActive ? 1u : 0u, kRelease);
}

void TiraloProducer_ResetGeneration(TiraloProducer* producer, uint64_t generation) {
  if (!ProducerUsable(producer)) return;
  // The heartbeat thread reads the handle's generation (ProducerUsable) at any moment.
  Store(producer->generation, generation, kRelaxed);
  producer->framesWritten = 0;
  Store(producer->segment->header.writePosition, uint64_t{0}, kRelease);
  Store(producer->segment->header.producerGeneration, generation, kRelease);
}

void TiraloProducer_ZeroPublishedAudio(TiraloProducer* producer) {
  if (!ProducerUsable(producer)) return;
  for (TiraloSegmentBlock& b : producer->segment->blocks) {
    const uint64_t odd = BeginBlockWrite(b);
    StoreSilence(b.samples, 0, kSamplesPerBlock);
    Store(b.frameCount, 0u);
    Store(b.voiceActive, 0u);
    EndBlockWrite(b, odd);
  }
}

// ---- Consumer ----------------------------------------------------------------------------

void TiraloConsumer_Init(TiraloConsumer* consumer) {
  if (consumer == nullptr) return;
  consumer->generation = 0;
  consumer->readPosition = 0;
  consumer->primed = 0;
  consumer->underruns = 0;
  consumer->discardedChunks = 0;
  consumer->awaitingMargin = 0;
  consumer->skips = 0;
  consumer->lateFrames = 0;
}

void TiraloConsumer_Reset(TiraloConsumer* consumer) { TiraloConsumer_Init(consumer); }

uint32_t TiraloConsumer_ReadFrames(TiraloConsumer* consumer, const TiraloSegment* segment,
                                   float* output, uint32_t frames, uint64_t nowMs) {
  if (consumer == nullptr || output == nullptr || frames == 0) return 0;
  if (!TiraloSegment_ValidateGeometry(segment)) {
    Silence(output, frames);
    return frames;
  }
  const TiraloSegmentHeader& h = segment->header;
  const uint64_t gen = Load(h.producerGeneration, kAcquire);
  const uint64_t w = Load(h.writePosition, kAcquire);
  const uint64_t hb = Load(h.heartbeatMs, kAcquire);
  const uint32_t voice = Load(h.voiceActive, kAcquire);
  // Three requests' worth of margin absorbs a writer that is late by up to two requests.
  const uint64_t latency = std::clamp<uint64_t>(uint64_t(frames) * 3, kTiraloConsumerMinLatency,
                                                kTiraloConsumerMaxLatency);

  // A reader already playing this generation keeps playing what was written with the voice
  // on after the voice goes off; one that is not yet playing stays silent.
  const bool following = gen != 0 && gen == consumer->generation && consumer->primed;
  if (!following) {
    consumer->generation = gen;
    consumer->awaitingMargin = 0;
    consumer->lateFrames = 0;
    if (w < latency) {
      // Too early to keep the margin (a producer that has just started): starting at 0
      // would run at the writer's heels for good. Stay unprimed and prime once the writer
      // is L frames ahead. Nothing was missed, so this is no underrun.
      Silence(output, frames);
      consumer->readPosition = w;
      consumer->primed = 0;
      return frames;
    }
    consumer->readPosition = w - latency;
    consumer->primed = 1;
  }
  const bool voiceOff = voice == 0;
  if (HeartbeatStale(nowMs, hb) || (voiceOff && (!following || consumer->awaitingMargin))) {
    Silence(output, frames);
    consumer->readPosition = w;
    consumer->primed = 0;
    consumer->awaitingMargin = 0;
    return frames;
  }
  uint64_t r = consumer->readPosition;
  if (w < r) {
    Silence(output, frames);
    consumer->readPosition = w;
    consumer->underruns++;
    consumer->awaitingMargin = 1;
    return frames;
  }
  if (consumer->awaitingMargin) {
    // Counted once when it happened; until the margin is back the reader would only catch
    // up again. It resumes where it stopped, so no frame is skipped or played twice.
    if (w - r < latency) {
      Silence(output, frames);
      return frames;
    }
    consumer->awaitingMargin = 0;
  }
  if (w - r > kTiraloSegmentCapacityFrames) {
    r = w - kTiraloSegmentCapacityFrames;
    consumer->readPosition = r;
  }
  const uint64_t excess = std::max<uint64_t>(uint64_t(frames) * kTiraloConsumerSkipPeriods,
                                             kTiraloConsumerSkipMinExcess);
  if (w - r > latency + excess) {
    consumer->lateFrames += frames;
    if (consumer->lateFrames >= kTiraloConsumerSkipHoldFrames) {
      r = w - latency;
      consumer->readPosition = r;
      consumer->skips++;
      consumer->lateFrames = 0;
    }
  } else {
    consumer->lateFrames = 0;
  }

  uint32_t done = 0;
  while (done < frames) {
    const uint32_t remaining = frames - done;
    float* out = output + size_t(done) * kTiraloSegmentChannels;
    if (r >= w) {
      Silence(out, remaining);
      if (voiceOff) {
        // Everything written with the voice on has been played: nothing was missed.
        consumer->primed = 0;
      } else {
        consumer->underruns++;
        consumer->awaitingMargin = 1;
      }
      break;
    }
    const uint32_t o = uint32_t(r % kTiraloSegmentBlockFrames);
    const TiraloSegmentBlock& b =
        segment->blocks[(r / kTiraloSegmentBlockFrames) % kTiraloSegmentBlockCount];
    const uint64_t ahead = w - r;  // >= 1 here
    const uint64_t s1 = Load(b.sequence, kAcquire);
    const uint32_t frameCount = Load(b.frameCount);
    uint32_t k;
    if ((s1 & 1u) != 0 || Load(b.generation) != gen || Load(b.startFrame) != r - o ||
        frameCount <= o) {
      k = uint32_t(std::min<uint64_t>({kTiraloSegmentBlockFrames - o, ahead, remaining}));
      Silence(out, k);
      consumer->discardedChunks++;
    } else if (Load(b.voiceActive) == 0) {
      // Written with the voice off: silence, whatever the samples say.
      const uint32_t valid = std::min<uint32_t>(frameCount, kTiraloSegmentBlockFrames) - o;
      k = uint32_t(std::min<uint64_t>({valid, ahead, remaining}));
      Silence(out, k);
    } else {
      const uint32_t valid = std::min<uint32_t>(frameCount, kTiraloSegmentBlockFrames) - o;
      k = uint32_t(std::min<uint64_t>({valid, ahead, remaining}));
      const float* src = b.samples + o * kTiraloSegmentChannels;
      const uint32_t count = k * kTiraloSegmentChannels;
      for (uint32_t i = 0; i < count; ++i) {
        const float f = Load(src[i]);
        // Infinity and NaN (all exponent bits set) would poison every mix downstream.
        const bool nonFinite = (std::bit_cast<uint32_t>(f) & 0x7F800000u) == 0x7F800000u;
        out[i] = nonFinite ? 0.0f : f;
      }
      const uint64_t s2 = Load(b.sequence, kRelaxed);
      if (s2 != s1 || (s2 & 1u) != 0) {
        Silence(out, k);
        consumer->discardedChunks++;
      }
    }
    r += k;
    done += k;
  }
  consumer->readPosition = std::min(r, w);
  return frames;
}

bool TiraloConsumer_IsVoiceActive(const TiraloConsumer* /*consumer*/, const TiraloSegment* segment,
                                  uint64_t nowMs) {
  if (!TiraloSegment_ValidateGeometry(segment)) return false;
  const uint64_t hb = Load(segment->header.heartbeatMs, kAcquire);
  return Load(segment->header.voiceActive, kAcquire) != 0 && !HeartbeatStale(nowMs, hb);
}

// ---- Clock -------------------------------------------------------------------------------

uint64_t TiraloClock_NowMs() { return monotonic_ms(); }

namespace {
std::atomic<uint64_t> gLastGenerationId{0};
}

uint64_t TiraloClock_NewGenerationId() {
  // The continuous clock keeps counting through sleep, so a session started after a wake
  // still gets a number above every earlier one on this machine.
  struct timespec ts;
  uint64_t t = 0;
  if (clock_gettime(CLOCK_BOOTTIME, &ts) == 0) {
    t = uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
  }
  if (t == 0) t = 1;
  uint64_t last = gLastGenerationId.load(std::memory_order_relaxed);
  uint64_t next;
  do {
    next = std::max(t, last + 1);
  } while (!gLastGenerationId.compare_exchange_weak(last, next, std::memory_order_acq_rel,
                                                    std::memory_order_relaxed));
  return next;
}

}  // namespace tiralo
