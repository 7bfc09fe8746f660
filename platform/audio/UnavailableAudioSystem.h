// The audio system as a program sees it when the audio server cannot be reached: every call
// fails with kNotRunning, so each job takes its "cannot read" path (an empty list, exit
// status 1). Any backend's program may fall back to it.
#pragma once
#include "platform/audio/AudioObjects.h"

namespace tiralo::audio {

class UnavailableAudioSystem final : public AudioSystem {
 public:
  static constexpr Status kStatus = status::kNotRunning;

  Status getDevices(std::vector<ObjectID>&) override { return kStatus; }
  Status getDefaultInputDevice(ObjectID&) override { return kStatus; }
  Status getDefaultOutputDevice(ObjectID&) override { return kStatus; }
  Status getDeviceName(ObjectID, std::string&) override { return kStatus; }
  Status getDeviceUID(ObjectID, std::string&) override { return kStatus; }
  Status getStreamConfiguration(ObjectID, Scope, std::vector<uint32_t>&) override {
    return kStatus;
  }
  Status getBufferFrameSize(ObjectID, Scope, uint32_t&) override { return kStatus; }
  Status getNominalSampleRate(ObjectID, double&) override { return kStatus; }
  Status setNominalSampleRate(ObjectID, double) override { return kStatus; }
  Status getIsAlive(ObjectID, uint32_t&) override { return kStatus; }
  Status getElementName(ObjectID, Scope, uint32_t, std::string&) override { return kStatus; }
  Status setVolumeScalar(ObjectID, Scope, uint32_t, float) override { return kStatus; }
  Status addPropertyListener(ObjectID, const PropertyAddress&, PropertyListenerProc,
                             void*) override {
    return kStatus;
  }
  Status removePropertyListener(ObjectID, const PropertyAddress&, PropertyListenerProc,
                                void*) override {
    return kStatus;
  }
  bool hasInputUnitComponent() override { return false; }
  Status newInputUnit(std::unique_ptr<InputUnit>&) override { return kStatus; }
};

}  // namespace tiralo::audio
