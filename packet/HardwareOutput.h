// Hardware input output queue: a lock-free single-producer ring of preformatted TLHW
// packets, filled on the audio IO thread and written to standard output by one writer
// thread. Process-wide, like the helper that uses it.
#pragma once
#include <atomic>
#include <cstdint>
#include <thread>

namespace tiralo {

struct HardwareOutputQueue {
  alignas(64) std::atomic<uint64_t> head;     // packets ever enqueued; audio thread only
  alignas(64) std::atomic<uint64_t> tail;     // packets fully written; writer only
  alignas(64) std::atomic<uint64_t> dropped;  // refused: too large or ring full
  alignas(64) std::atomic<uint8_t> running;
  std::atomic<uint8_t> writerExited;
  uint8_t started;
  std::thread writer;
  // slotCount x slotStride, 64-byte aligned. Plain pointers, freed only by a stop that joined
  // the writer: a writer detached on a stalled reader may still be writing from them while
  // the process runs its exit handlers, so no destructor may free them.
  uint8_t* slots;
  uint32_t* lengths;
  uint64_t slotStride;
  uint32_t slotCount;
  uint32_t channels;
  uint32_t maxFrames;
};

extern HardwareOutputQueue gQueue;

struct HardwareOutputGeometry {
  uint64_t slotStride;
  uint32_t slotCount;
};
// stride = payload + 32 rounded up to 64; count = 4 MiB / (payload + 32) clamped to 4..16.
HardwareOutputGeometry tiralo_hardware_output_geometry(uint32_t channels, uint32_t maxFrames);

[[nodiscard]] int tiralo_hardware_output_start(uint32_t channels, uint32_t maxFrames);
int tiralo_hardware_output_enqueue(const float* samples, uint32_t frames, uint32_t sampleRate);
bool tiralo_hardware_output_is_running();
uint64_t tiralo_hardware_output_dropped_packets();
void tiralo_hardware_output_stop();

// The writer writes to this descriptor (standard output unless a test or benchmark
// redirects it). Set before start.
void tiralo_hardware_output_set_fd(int fd);

}  // namespace tiralo
