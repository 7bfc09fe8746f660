// The IO side of one PipeWire process tap, with no PipeWire types: the IO procedures
// registered on it and the hand-over of each graph cycle's capture to them. The data
// thread calls cycle(); every other method runs on control threads, serialised by the
// caller. Lock-free: a procedure's fields are published by its slot's running flag, and
// stop() waits out a cycle in progress, so once it returns the procedure is not called
// again. Nothing here allocates after construction.
#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/audio/ProcessTaps.h"

namespace tiralo::audio::pw {

constexpr uint32_t kTapMaxFrames = 8192;  // larger cycles are cut to this
constexpr uint32_t kTapMaxProcs = 8;

class TapIO {
 public:
  // interleaved: one buffer of channels-interleaved samples instead of one mono buffer per
  // channel.
  TapIO(uint32_t channels, bool interleaved);
  TapIO(const TapIO&) = delete;
  TapIO& operator=(const TapIO&) = delete;

  uint32_t channels() const { return channels_; }
  bool add(IOProcID id, ObjectID device, IOProc proc, void* clientData);  // false: all used
  bool has(IOProcID id) const;
  bool start(IOProcID id);
  // Returns once a cycle in progress has finished; the procedure is not called after.
  bool stop(IOProcID id);
  bool remove(IOProcID id);  // stops it first
  size_t running() const;

  // Data thread: one graph cycle. in[c] is channel c's samples (null: silence).
  void cycle(const float* const* in, uint32_t frames, uint32_t rate);
  // The graph rate the last cycle ran at; 0 before the first.
  uint32_t lastRate() const { return rate_.load(std::memory_order_relaxed); }
  uint64_t cycles() const { return cycles_.load(std::memory_order_relaxed); }

 private:
  struct Slot {
    std::atomic<IOProcID> id{0};  // control threads only; 0: free
    ObjectID device = 0;          // written while not running
    IOProc proc = nullptr;
    void* clientData = nullptr;
    std::atomic<bool> running{false};
  };
  Slot* find(IOProcID id);
  const Slot* find(IOProcID id) const;

  const uint32_t channels_;
  const bool interleaved_;
  Slot slots_[kTapMaxProcs];
  std::atomic<int> inCycle_{0};
  std::atomic<uint32_t> rate_{0};
  std::atomic<uint64_t> cycles_{0};
  // Data thread only.
  std::vector<float> zeros_, interleave_;
  std::vector<AudioBuffer> buffers_;
};

}  // namespace tiralo::audio::pw
