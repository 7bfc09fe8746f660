// App audio output queue: a fixed ring of 16 preformatted TLAU packets, filled by one
// capture callback at a time and written to standard output by one writer thread.
// Process-wide state, no allocation after start: enqueue may run on a real-time thread.
#pragma once
#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace tiralo::tap {

constexpr uint32_t kAudioOutputSlots = 16;
constexpr uint32_t kAudioOutputMaxFrames = 8192;
constexpr uint32_t kAudioOutputChannels = 2;
constexpr uint32_t kAudioOutputSlotBytes = 32 + kAudioOutputMaxFrames * kAudioOutputChannels * 4;
constexpr unsigned kAudioOutputStopWaitMs = 250;

struct AudioOutputSlot {
  alignas(64) uint8_t bytes[kAudioOutputSlotBytes];  // header, then interleaved stereo float32
  uint32_t length;                                   // bytes to write; 0: nothing
};

// Trivially destructible on purpose: the process may end with exit paths that skip the
// stop sequence while the writer still runs.
struct AudioOutputQueue {
  alignas(64) std::atomic<uint64_t> head;     // packets ever queued; the producer only
  alignas(64) std::atomic<uint64_t> tail;     // packets ever written; the writer only
  alignas(64) std::atomic<uint64_t> dropped;  // refused: too long or ring full
  alignas(64) std::atomic<uint8_t> running;
  std::atomic<uint8_t> writerExited;
  uint8_t started;
  pthread_t writer;
  AudioOutputSlot slots[kAudioOutputSlots];
};

extern AudioOutputQueue gQueue;

// 0 on success (and when already started), -1 when the writer thread cannot be created.
int32_t tiralo_audio_output_start();
// Clears running, waits up to 250 ms for the writer to drain and end, then joins it (or
// detaches it with a WARN line). Nothing when not started.
void tiralo_audio_output_stop();
// Real-time safe. A null side is silence. 1 when queued, 0 otherwise.
int32_t tiralo_audio_output_enqueue_planar(const float* left, const float* right, uint32_t frames,
                                           uint32_t sampleRate);
// Real-time safe. Indices outside 0..channels-1 (or negative) give silence on that side.
int32_t tiralo_audio_output_enqueue_interleaved(const float* samples, uint32_t frames,
                                                uint32_t channels, int32_t leftIndex,
                                                int32_t rightIndex, uint32_t sampleRate);
uint64_t tiralo_audio_output_dropped_packets();

// The writer writes to this descriptor: standard output unless a test or benchmark
// redirects it. Set before start.
void tiralo_audio_output_set_fd(int fd);

}  // namespace tiralo::tap
