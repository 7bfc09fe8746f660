// Devices of the stand-in audio system. A device answers property reads and renders its
// input for a started input unit. ScenarioDevice (ScenarioDevice.h) is the JSON-described
// kind; other kinds (a device backed by a loaded driver plug-in) derive from SimDevice
// and are handed to SimAudioSystem::addDevice.
//
// Threads: every method except SimInputStream::render is called by SimAudioSystem with
// its world lock held, from whichever non-real-time thread made the call (or from the
// notification thread for scenario events). render runs on the unit's IO thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/FourCC.h"
#include "platform/audio/AudioObjects.h"

namespace tiralo::audio {

// A fault of a device's IO, timed relative to the start of the input unit on it.
struct SimIoFault {
  enum class Kind { RenderFails, CallbacksStop, Dies, Oversize };
  Kind kind = Kind::RenderFails;
  uint64_t atMs = 0;
  uint64_t durationMs = 0;               // 0: until the unit stops
  Status status = status::kUnspecified;  // RenderFails: what render returns
  uint32_t frames = 0;                   // Oversize: frames per cycle (0: twice the slice)
};

// One started input: created off the IO thread (allocate here), rendered on it.
class SimInputStream {
 public:
  virtual ~SimInputStream() = default;
  // IO thread: writes frames x channels interleaved float32 samples. sampleTime counts
  // frames since start. Never allocates, locks or blocks.
  virtual Status render(uint64_t sampleTime, uint32_t frames, float* out) = 0;
};

class SimDevice {
 public:
  explicit SimDevice(ObjectID id) : id_(id) {}
  virtual ~SimDevice() = default;
  SimDevice(const SimDevice&) = delete;
  SimDevice& operator=(const SimDevice&) = delete;

  ObjectID id() const { return id_; }

  virtual Status name(std::string& out) const = 0;
  virtual Status uid(std::string& out) const = 0;
  virtual Status streamConfiguration(Scope scope, std::vector<uint32_t>& out) const = 0;
  virtual Status bufferFrameSize(Scope scope, uint32_t& out) const = 0;
  virtual Status nominalSampleRate(double& out) const = 0;
  // A refused change returns a status; an accepted one is what later reads report.
  virtual Status setNominalSampleRate(double rate) = 0;
  virtual Status elementName(Scope scope, uint32_t element, std::string& out) const = 0;
  virtual Status setVolumeScalar(Scope scope, uint32_t element, float value) = 0;
  virtual Status volumeScalar(Scope scope, uint32_t element, float& out) const = 0;

  // Liveness: cleared when the device dies or is removed; readable from any thread.
  virtual Status isAlive(uint32_t& out) const {
    out = alive_.load(std::memory_order_acquire) ? 1u : 0u;
    return status::kOk;
  }
  void setAlive(bool alive) { alive_.store(alive, std::memory_order_release); }
  bool alive() const { return alive_.load(std::memory_order_acquire); }
  // Set once the system no longer lists the device; a running unit stops delivering.
  void markRemoved() {
    removed_.store(true, std::memory_order_release);
    setAlive(false);
  }
  bool removed() const { return removed_.load(std::memory_order_acquire); }

  // World changes a scenario may script. Devices that cannot change say so.
  virtual Status setStreamConfiguration(Scope, const std::vector<uint32_t>&) {
    return status::kUnsupportedOperation;
  }

  // IO faults the input unit applies while running on this device.
  virtual std::vector<SimIoFault> ioFaults() const { return {}; }

  // Opens the input for one unit, rendering `channels` channels at `sampleRate` (the
  // client rate: the unit converts, as a real one would).
  virtual Status openInput(double sampleRate, uint32_t channels,
                           std::unique_ptr<SimInputStream>& out) = 0;

  uint32_t inputChannelCount() const {
    std::vector<uint32_t> streams;
    if (streamConfiguration(Scope::Input, streams) != status::kOk) return 0;
    uint32_t n = 0;
    for (uint32_t c : streams) n += c;
    return n;
  }

 private:
  const ObjectID id_;
  std::atomic<bool> alive_{true};
  std::atomic<bool> removed_{false};
};

}  // namespace tiralo::audio
