/*
 * Carries stereo float32 audio from capture callbacks to a file descriptor through the 16-slot
 * ring in gQueue. A producer claims the slot at head, fills it after a 32-byte TLAU header and
 * publishes it by advancing head. The writer thread polls every millisecond, writes the slot at
 * tail in full and advances tail. head and tail only grow, so head - tail is the number of queued
 * packets. start must come before any enqueue, because claim_slot refuses everything until running
 * is 1; stop clears running, and the writer then writes out what is queued and exits.
 */
#include "tap/AudioOutput.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <bit>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "packet/Packet.h"

static_assert(std::endian::native == std::endian::little,
              "samples are stored as-is: the wire format is little-endian float32");
static_assert(std::atomic<uint64_t>::is_always_lock_free);
static_assert(std::atomic<uint8_t>::is_always_lock_free);
// gQueue's destructor does nothing at exit, so a writer that is still running never uses a
// destroyed queue.
static_assert(std::is_trivially_destructible_v<tiralo::tap::AudioOutputQueue>);
// head, tail, dropped and running each sit at least one 64-byte cache line apart, so the
// producer's stores and the writer's stores never share a line.
static_assert(offsetof(tiralo::tap::AudioOutputQueue, tail) -
                  offsetof(tiralo::tap::AudioOutputQueue, head) >=
              64);
static_assert(offsetof(tiralo::tap::AudioOutputQueue, dropped) -
                  offsetof(tiralo::tap::AudioOutputQueue, tail) >=
              64);
static_assert(offsetof(tiralo::tap::AudioOutputQueue, running) -
                  offsetof(tiralo::tap::AudioOutputQueue, dropped) >=
              64);
// The slot holds a 32-byte header plus 8192 frames of two 4-byte samples, which is 32 + 65536.
static_assert(tiralo::tap::kAudioOutputSlotBytes == 65568);

namespace tiralo::tap {

AudioOutputQueue gQueue{};

namespace {

int gOutputFd = 1;

void sleep_1ms() {
  struct timespec ts {
    0, 1000000
  };
  nanosleep(&ts, nullptr);
}

// Whole buffer or nothing usable: false on a failed or zero-length write.
bool write_all(int fd, const uint8_t* p, size_t n) {
  // write may accept only part of the buffer. The loop continues from where it stopped and retries
  // after EINTR.
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// Frame bounds, running flag and room; on success the slot to fill. Counts what it refuses
// except for empty packets and a queue that is not running.
AudioOutputSlot* claim_slot(uint32_t frames, uint64_t& head) {
  if (frames == 0) return nullptr;
  if (frames > kAudioOutputMaxFrames) {
    gQueue.dropped.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  if (gQueue.running.load(std::memory_order_acquire) != 1) return nullptr;
  // Only this producer writes head, so a relaxed load is enough. tail is acquired so that the
  // writer has finished reading a slot before that slot is reused.
  head = gQueue.head.load(std::memory_order_relaxed);
  // The unsigned difference is the queue depth: head 20 and tail 4 give 16, a full ring, so the
  // packet is dropped and counted.
  if (head - gQueue.tail.load(std::memory_order_acquire) >= kAudioOutputSlots) {
    gQueue.dropped.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  return &gQueue.slots[head % kAudioOutputSlots];
}

// The copy loops take restrict pointers so the compiler can vectorise them without
// run-time overlap checks; a slot never overlaps a caller's buffer.
void interleave_pair(float* __restrict out, const float* __restrict l, const float* __restrict r,
                     uint32_t frames) {
  for (uint32_t i = 0; i < frames; ++i) {
    out[2 * i] = l[i];
    out[2 * i + 1] = r[i];
  }
}

// One side from a mono buffer (out points at that side's first sample); the other side is
// already zeroed.
void interleave_one(float* __restrict out, const float* __restrict side, uint32_t frames) {
  for (uint32_t i = 0; i < frames; ++i) out[2 * i] = side[i];
}

// Two channels of an interleaved buffer; l and r point at the channels of frame 0.
void pick_pair(float* __restrict out, const float* __restrict l, const float* __restrict r,
               uint32_t stride, uint32_t frames) {
  // With stride 2 and r directly after l, the indices can only be 0 and 1. The buffer is then
  // already in the output layout, and a single copy of frames * 8 bytes moves it.
  if (r == l + 1) {
    if (stride == 2) {
      std::memcpy(out, l, size_t(frames) * 8);
      return;
    }
    // Adjacent channels (a device pair such as 3-4): one 8-byte move per frame.
    for (uint32_t i = 0; i < frames; ++i) std::memcpy(out + 2 * i, l + size_t(i) * stride, 8);
    return;
  }
  // For any other pair, each frame reads l and r at i * stride; for example, stride 6 with indices
  // 4 and 1.
  for (uint32_t i = 0; i < frames; ++i) {
    out[2 * i] = l[size_t(i) * stride];
    out[2 * i + 1] = r[size_t(i) * stride];
  }
}

void pick_one(float* __restrict out, const float* __restrict side, uint32_t stride,
              uint32_t frames) {
  for (uint32_t i = 0; i < frames; ++i) out[2 * i] = side[size_t(i) * stride];
}

void publish(AudioOutputSlot* slot, uint64_t head, uint32_t frames, uint32_t sampleRate) {
  tiralo_packet_write_tlau_header(slot->bytes, sampleRate, frames);
  // Example: 512 frames give 32 + 4096 = 4128 bytes.
  slot->length = 32 + frames * 8;
  // The release store makes the header and samples visible before the writer's acquire load of
  // head sees the new packet.
  gQueue.head.store(head + 1, std::memory_order_release);
}

void* writer_main(void*) {
  uint64_t lastReportedDrops = 0;
  for (;;) {
    const uint64_t tail = gQueue.tail.load(std::memory_order_relaxed);
    if (tail == gQueue.head.load(std::memory_order_acquire)) {
      // running is checked only when the queue is empty, so packets queued before stop are still
      // written.
      if (gQueue.running.load(std::memory_order_acquire) != 1) {
        gQueue.writerExited.store(1, std::memory_order_release);
        return nullptr;
      }
      // Drops are reported only while the queue is idle, and only when the running total has
      // changed.
      const uint64_t drops = gQueue.dropped.load(std::memory_order_relaxed);
      if (drops != lastReportedDrops) {
        std::fprintf(stderr, "WARN: Audio output queue overrun; dropped %llu packet(s) total.\n",
                     (unsigned long long)drops);
        std::fflush(stderr);
        lastReportedDrops = drops;
      }
      sleep_1ms();
      continue;
    }
    const AudioOutputSlot& slot = gQueue.slots[tail % kAudioOutputSlots];
    if (slot.length != 0 && !write_all(gOutputFd, slot.bytes, slot.length)) {
      // A failed write ends the writer and clears running, so claim_slot refuses later packets
      // without counting them as drops.
      gQueue.running.store(0, std::memory_order_release);
      gQueue.writerExited.store(1, std::memory_order_release);
      return nullptr;
    }
    // The release store means a producer that acquires tail sees this slot as free only after it
    // has been written.
    gQueue.tail.store(tail + 1, std::memory_order_release);
  }
}

}  // namespace

void tiralo_audio_output_set_fd(int fd) { gOutputFd = fd; }

int32_t tiralo_audio_output_start() {
  // A second start resets no counters and starts no second writer.
  if (gQueue.started) return 0;
  gQueue.head.store(0, std::memory_order_relaxed);
  gQueue.tail.store(0, std::memory_order_relaxed);
  gQueue.dropped.store(0, std::memory_order_relaxed);
  // running is set before the thread exists, so the writer never finds an empty, stopped queue and
  // exits at once.
  gQueue.running.store(1, std::memory_order_release);
  gQueue.writerExited.store(0, std::memory_order_release);
  if (pthread_create(&gQueue.writer, nullptr, writer_main, nullptr) != 0) {
    gQueue.running.store(0, std::memory_order_release);
    return -1;
  }
  gQueue.started = 1;
  return 0;
}

void tiralo_audio_output_stop() {
  if (!gQueue.started) return;
  gQueue.running.store(0, std::memory_order_release);
  // Polls writerExited once per millisecond, up to kAudioOutputStopWaitMs times, and joins the
  // writer only once it has finished.
  for (unsigned i = 0; i < kAudioOutputStopWaitMs; ++i) {
    if (gQueue.writerExited.load(std::memory_order_acquire)) {
      pthread_join(gQueue.writer, nullptr);
      gQueue.started = 0;
      return;
    }
    sleep_1ms();
  }
  // The writer may be blocked in write() on a stalled reader.
  pthread_detach(gQueue.writer);
  std::fprintf(stderr,
               "WARN: Audio output writer did not exit within %u ms; detaching and continuing "
               "shutdown.\n",
               kAudioOutputStopWaitMs);
  std::fflush(stderr);
}

int32_t tiralo_audio_output_enqueue_planar(const float* left, const float* right, uint32_t frames,
                                           uint32_t sampleRate) {
  uint64_t head = 0;
  AudioOutputSlot* slot = claim_slot(frames, head);
  if (!slot) return 0;
  float* out = reinterpret_cast<float*>(slot->bytes + 32);
  if (left && right) {
    interleave_pair(out, left, right, frames);
  } else if (left || right) {
    // Zeroing first keeps the missing side silent. interleave_one then writes every other float,
    // starting at index 1 when only right is given.
    std::memset(out, 0, size_t(frames) * 8);
    interleave_one(out + (left ? 0 : 1), left ? left : right, frames);
  } else {
    std::memset(out, 0, size_t(frames) * 8);
  }
  publish(slot, head, frames, sampleRate);
  return 1;
}

int32_t tiralo_audio_output_enqueue_interleaved(const float* samples, uint32_t frames,
                                                uint32_t channels, int32_t leftIndex,
                                                int32_t rightIndex, uint32_t sampleRate) {
  // Null samples or zero channels are refused without counting a drop.
  if (!samples || channels == 0) return 0;
  // Example: with channels 2, rightIndex 5 becomes -1, so the right side is silent.
  if (leftIndex >= 0 && uint32_t(leftIndex) >= channels) leftIndex = -1;
  if (rightIndex >= 0 && uint32_t(rightIndex) >= channels) rightIndex = -1;
  uint64_t head = 0;
  AudioOutputSlot* slot = claim_slot(frames, head);
  if (!slot) return 0;
  float* out = reinterpret_cast<float*>(slot->bytes + 32);
  if (leftIndex >= 0 && rightIndex >= 0) {
    // samples + index is that channel's sample in frame 0, and channels is the stride from one
    // frame to the next.
    pick_pair(out, samples + leftIndex, samples + rightIndex, channels, frames);
  } else if (leftIndex >= 0 || rightIndex >= 0) {
    std::memset(out, 0, size_t(frames) * 8);
    pick_one(out + (leftIndex >= 0 ? 0 : 1), samples + (leftIndex >= 0 ? leftIndex : rightIndex),
             channels, frames);
  } else {
    std::memset(out, 0, size_t(frames) * 8);
  }
  publish(slot, head, frames, sampleRate);
  return 1;
}

uint64_t tiralo_audio_output_dropped_packets() {
  return gQueue.dropped.load(std::memory_order_relaxed);
}

}  // namespace tiralo::tap
