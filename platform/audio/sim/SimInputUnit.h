// The stand-in input unit: configured step by step like a HAL output unit in input mode,
// each step failing as the scenario says; once started, an IO thread paced by the device
// buffer period calls the input callback. A unit must be destroyed before its system.
#pragma once
#include <atomic>
#include <optional>
#include <thread>

#include "platform/audio/sim/SimAudioSystem.h"

namespace tiralo::audio {

// Statuses of the platform's audio units, as the unit reports them.

class SimInputUnit : public InputUnit {
 public:
  explicit SimInputUnit(SimAudioSystem& system);
  ~SimInputUnit() override;

  Status enableIO(Scope scope, uint32_t element, bool enable) override;
  Status setCurrentDevice(ObjectID device) override;
  Status setMaximumFramesPerSlice(uint32_t frames) override;
  Status getStreamFormat(Scope scope, uint32_t element, StreamFormat& out) override;
  Status setStreamFormat(Scope scope, uint32_t element, const StreamFormat& format) override;
  Status setInputCallback(InputCallback callback, void* refCon) override;
  Status initialize() override;
  Status uninitialize() override;
  Status start() override;
  Status stop() override;
  Status render(const RenderCycle& cycle, uint32_t frames, float* data, uint32_t capacityBytes,
                uint32_t& bytesRendered) override;

 private:
  // What the IO thread tells render() about the cycle in progress.
  struct CycleState {
    const SimInputUnit* unit = nullptr;
    Status failStatus = 0;
  };

  Status scripted(const char* step) const;
  Status deviceFormat(StreamFormat& out) const;
  void ioMain();

  SimAudioSystem& system_;
  bool inputEnabled_ = false;
  bool outputEnabled_ = true;
  ObjectID deviceID_ = kNoObject;
  uint32_t maxFrames_ = 4096;
  std::optional<StreamFormat> clientFormat_;
  StreamFormat negotiated_{};
  InputCallback callback_ = nullptr;
  void* refCon_ = nullptr;
  bool initialized_ = false;

  // Fixed while running; the IO thread reads them without a lock.
  std::shared_ptr<SimDevice> device_;
  std::unique_ptr<SimInputStream> stream_;
  std::vector<SimIoFault> ioFaults_;
  uint32_t cycleFrames_ = 0;
  std::atomic<bool> stopRequested_{false};
  std::thread io_;
};

}  // namespace tiralo::audio
