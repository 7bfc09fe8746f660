// The worker's queues between the audio thread and the worker thread.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tiralo::effects {

// A single-producer single-consumer queue of sized messages; neither side locks or allocates.
class MessageRing {
 public:
  explicit MessageRing(size_t capacity) : buffer_(capacity), capacity_(capacity) {}
  bool write(const void* data, uint32_t size) {
    const size_t head = head_.load(std::memory_order_relaxed);
    const size_t tail = tail_.load(std::memory_order_acquire);
    if (capacity_ - (head - tail) < sizeof size + size) return false;
    put(head, &size, sizeof size);
    put(head + sizeof size, data, size);
    head_.store(head + sizeof size + size, std::memory_order_release);
    return true;
  }
  // Into out (room for capacity bytes); false when empty.
  bool read(uint8_t* out, uint32_t& size) {
    const size_t tail = tail_.load(std::memory_order_relaxed);
    if (head_.load(std::memory_order_acquire) == tail) return false;
    get(tail, &size, sizeof size);
    get(tail + sizeof size, out, size);
    tail_.store(tail + sizeof size + size, std::memory_order_release);
    return true;
  }
  size_t capacity() const { return capacity_; }

 private:
  void put(size_t at, const void* data, size_t n) {
    const auto* b = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; ++i) buffer_[(at + i) % capacity_] = b[i];
  }
  void get(size_t at, void* data, size_t n) {
    auto* b = static_cast<uint8_t*>(data);
    for (size_t i = 0; i < n; ++i) b[i] = buffer_[(at + i) % capacity_];
  }
  std::vector<uint8_t> buffer_;
  size_t capacity_;
  std::atomic<size_t> head_{0}, tail_{0};
};

}  // namespace tiralo::effects
