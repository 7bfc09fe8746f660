/*
 * A single-producer, single-consumer ring of ready-to-send TLHW packets. Enqueue, on one thread,
 * writes a header and raw float samples into slot head % slotCount and publishes it by storing
 * head + 1 with release. The writer thread reads from tail, writes the whole packet to gOutputFd
 * and frees the slot by storing tail + 1. head and tail only grow, so head - tail is the number of
 * filled slots. Start allocates storage and spawns the writer. Stop clears running and gives the
 * writer up to about 250 ms to drain and exit, then joins it and frees storage, or detaches it.
 */
#include "packet/HardwareOutput.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

#include "packet/Packet.h"

// Samples are copied into the payload byte for byte, so the format is right only on a
// little-endian host.
static_assert(std::endian::native == std::endian::little,
              "payload is copied as-is: the wire format is little-endian float32");
static_assert(std::atomic<uint64_t>::is_always_lock_free);
static_assert(std::atomic<uint8_t>::is_always_lock_free);
// Keeps head, tail, dropped and running at least 64 bytes apart, so the producer's and writer's
// counters do not share a cache line.
static_assert(offsetof(tiralo::HardwareOutputQueue, tail) -
                  offsetof(tiralo::HardwareOutputQueue, head) >= 64);
static_assert(offsetof(tiralo::HardwareOutputQueue, dropped) -
                  offsetof(tiralo::HardwareOutputQueue, tail) >= 64);
static_assert(offsetof(tiralo::HardwareOutputQueue, running) -
                  offsetof(tiralo::HardwareOutputQueue, dropped) >= 64);

namespace tiralo {

HardwareOutputQueue gQueue{};

namespace {

constexpr uint64_t kRingBudgetBytes = 4194304;
constexpr unsigned kStopWaitMs = 250;
int gOutputFd = 1;

void sleep_1ms() {
  struct timespec ts{0, 1000000};
  nanosleep(&ts, nullptr);
}

// Writes the whole buffer; false on a failed or zero-length write.
bool write_all(int fd, const uint8_t* p, size_t n) {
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

void writer_main() {
  uint64_t lastReportedDrops = 0;
  for (;;) {
    uint64_t tail = gQueue.tail.load(std::memory_order_relaxed);
    // The acquire load pairs with enqueue's release store of head, so the slot bytes and length
    // written before it are visible here.
    if (tail == gQueue.head.load(std::memory_order_acquire)) {
      // The writer exits only when the ring is empty and running is cleared, so a stop first
      // drains packets already queued.
      if (gQueue.running.load(std::memory_order_acquire) != 1) {
        gQueue.writerExited.store(1, std::memory_order_release);
        return;
      }
      // Overrun warnings are printed only while idle, and only when the total has changed since
      // the last report.
      uint64_t drops = gQueue.dropped.load(std::memory_order_relaxed);
      if (drops != lastReportedDrops) {
        std::fprintf(stderr, "WARN: Hardware input queue overrun; dropped %llu packet(s) total.\n",
                     (unsigned long long)drops);
        std::fflush(stderr);
        lastReportedDrops = drops;
      }
      sleep_1ms();
      continue;
    }
    uint32_t slot = uint32_t(tail % gQueue.slotCount);
    uint32_t length = gQueue.lengths[slot];
    if (length != 0 &&
        !write_all(gOutputFd, gQueue.slots + slot * gQueue.slotStride, length)) {
      // After a failed write, running is cleared, so every later enqueue is refused and returns 0.
      gQueue.running.store(0, std::memory_order_release);
      gQueue.writerExited.store(1, std::memory_order_release);
      return;
    }
    // The release store tells the producer this slot may be reused.
    gQueue.tail.store(tail + 1, std::memory_order_release);
  }
}

void free_storage() {
  std::free(gQueue.slots);
  std::free(gQueue.lengths);
  gQueue.slots = nullptr;
  gQueue.lengths = nullptr;
}

}  // namespace

HardwareOutputGeometry tiralo_hardware_output_geometry(uint32_t channels, uint32_t maxFrames) {
  const uint64_t packet = uint64_t(channels) * maxFrames * 4u + kPacketHeaderBytes;
  // Example: 2 channels and 512 frames give a packet of 4096 + 32 = 4128 bytes. 4194304 / 4128 =
  // 1016, clamped to 16 slots, and the stride rounds 4128 up to 4160.
  uint64_t count = kRingBudgetBytes / packet;
  if (count < 4) count = 4;
  if (count > 16) count = 16;
  return {(packet + 63) & ~uint64_t(63), uint32_t(count)};
}

void tiralo_hardware_output_set_fd(int fd) { gOutputFd = fd; }

int tiralo_hardware_output_start(uint32_t channels, uint32_t maxFrames) {
  // Repeated starts are no-ops returning 0, whatever the arguments. This includes starts after a
  // stop that had to detach the writer.
  if (gQueue.started) return 0;
  if (channels < 1 || channels > kTlhwMaxChannels || maxFrames < 1 || maxFrames > kPacketMaxFrames)
    return -1;
  const HardwareOutputGeometry g = tiralo_hardware_output_geometry(channels, maxFrames);
  // stride * count is a multiple of 64, as aligned_alloc requires. The lengths array starts zeroed
  // by calloc.
  gQueue.slots = static_cast<uint8_t*>(std::aligned_alloc(64, g.slotStride * g.slotCount));
  gQueue.lengths = static_cast<uint32_t*>(std::calloc(g.slotCount, sizeof(uint32_t)));
  if (!gQueue.slots || !gQueue.lengths) {
    free_storage();
    return -1;
  }
  gQueue.slotStride = g.slotStride;
  gQueue.slotCount = g.slotCount;
  gQueue.channels = channels;
  gQueue.maxFrames = maxFrames;
  gQueue.head.store(0, std::memory_order_relaxed);
  gQueue.tail.store(0, std::memory_order_relaxed);
  gQueue.dropped.store(0, std::memory_order_relaxed);
  // running is set before the thread exists, so the writer does not find the ring empty and
  // stopped and exit at once.
  gQueue.running.store(1, std::memory_order_release);
  gQueue.writerExited.store(0, std::memory_order_release);
  try {
    gQueue.writer = std::thread(writer_main);
  } catch (const std::system_error&) {
    gQueue.running.store(0, std::memory_order_release);
    free_storage();
    return -1;
  }
  gQueue.started = 1;
  return 0;
}

int tiralo_hardware_output_enqueue(const float* samples, uint32_t frames, uint32_t sampleRate) {
  // A null, empty or not-running call returns 0 without counting a drop. Oversized packets and a
  // full ring do count.
  if (!samples || frames == 0 || gQueue.running.load(std::memory_order_acquire) != 1) return 0;
  const uint64_t payload = uint64_t(frames) * gQueue.channels * 4u;
  const uint64_t head = gQueue.head.load(std::memory_order_relaxed);
  if (frames > gQueue.maxFrames || payload > gQueue.slotStride - kPacketHeaderBytes ||
      head - gQueue.tail.load(std::memory_order_acquire) >= gQueue.slotCount) {
    gQueue.dropped.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  const uint32_t slot = uint32_t(head % gQueue.slotCount);
  uint8_t* p = gQueue.slots + slot * gQueue.slotStride;
  tiralo_packet_write_tlhw_header(p, sampleRate, gQueue.channels, frames);
  std::memcpy(p + kPacketHeaderBytes, samples, size_t(payload));
  gQueue.lengths[slot] = uint32_t(payload) + kPacketHeaderBytes;
  // The release publishes the header, samples and length to the writer.
  gQueue.head.store(head + 1, std::memory_order_release);
  return 1;
}

bool tiralo_hardware_output_is_running() {
  return gQueue.running.load(std::memory_order_acquire) == 1;
}

uint64_t tiralo_hardware_output_dropped_packets() {
  return gQueue.dropped.load(std::memory_order_relaxed);
}

void tiralo_hardware_output_stop() {
  if (!gQueue.started) return;
  gQueue.running.store(0, std::memory_order_release);
  bool exited = gQueue.writerExited.load(std::memory_order_acquire) != 0;
  // Polls writerExited once per millisecond, for fewer than kStopWaitMs polls in total.
  for (unsigned i = 1; !exited && i < kStopWaitMs; ++i) {
    sleep_1ms();
    exited = gQueue.writerExited.load(std::memory_order_acquire) != 0;
  }
  if (exited) {
    gQueue.writer.join();
    gQueue.started = 0;
    free_storage();
    return;
  }
  // The writer may be blocked in write() on a stalled reader; leave its storage alone (the
  // queue stays started, so a later start cannot replace it under the writer).
  gQueue.writer.detach();
  std::fprintf(stderr,
               "WARN: Hardware input writer did not exit within %u ms; detaching and continuing "
               "shutdown.\n",
               kStopWaitMs);
  std::fflush(stderr);
}

}  // namespace tiralo
