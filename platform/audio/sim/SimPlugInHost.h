// The stand-in audio system as a host of driver plug-ins, the way the system audio server
// hosts them: load the bundle, call its factory, initialise the driver with a host
// interface, read its objects and properties through its own entry points, and do IO on its
// devices (AddDeviceClient, StartIO, one read-input operation per cycle on the paced IO thread
// of the input unit, StopIO, RemoveDeviceClient).
//
// Threads: loading and every SimDevice method run on ordinary threads; the input stream's
// render runs on the unit's IO thread and calls only the driver's IO entries.
#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/sim/SimAudioSystem.h"
#include "platform/audio/sim/SimDevice.h"
#include "platform/audio/sim/SimPlugInConfig.h"
#include "platform/audioserver/PlugInLoader.h"
#include "platform/audioserver/PlugInTypes.h"

namespace tiralo::audio {

// One loaded bundle and its driver, shared by the devices it publishes; the last of them
// releases the driver and unloads the bundle.
class SimPlugIn {
 public:
  // Null with error set when the bundle cannot be loaded, lacks the factory, refuses the
  // plug-in type or the driver interface, or fails to initialise.
  static std::shared_ptr<SimPlugIn> load(const std::string& path, const std::string& factory,
                                         std::string& error);
  ~SimPlugIn() = default;
  SimPlugIn(const SimPlugIn&) = delete;
  SimPlugIn& operator=(const SimPlugIn&) = delete;

  AudioServerPlugInDriverRef driver() const { return loaded_->driver(); }

  // Property reads through the driver's entry points; the status is the driver's.
  Status getU32(AudioObjectID object, uint32_t selector, uint32_t scope, uint32_t element,
                uint32_t& out) const;
  Status getF64(AudioObjectID object, uint32_t selector, uint32_t scope, double& out) const;
  // A string property, copied out; the driver's string is released here.
  Status getString(AudioObjectID object, uint32_t selector, uint32_t scope, uint32_t element,
                   std::string& out) const;
  Status getIDs(AudioObjectID object, uint32_t selector, uint32_t scope,
                std::vector<AudioObjectID>& out) const;
  Status getFormat(AudioObjectID stream, AudioStreamBasicDescription& out) const;

  // Client IDs for IO, never 0 and never reused within the process.
  uint32_t newClientID() { return nextClientID_.fetch_add(1); }
  // Property changes the driver reported (PropertiesChanged), for tests and diagnostics.
  uint32_t propertiesChangedCount() const { return propertiesChanged_.load(); }

 private:
  SimPlugIn() = default;
  static OSStatus hostPropertiesChanged(AudioServerPlugInHostRef host, AudioObjectID object,
                                        UInt32 count, const AudioObjectPropertyAddress* addresses);
  static OSStatus hostRequestChange(AudioServerPlugInHostRef host, AudioObjectID device,
                                    UInt64 action, void* info);

  // First member, so the host reference the driver hands back leads to its owner.
  struct HostBlock {
    AudioServerPlugInHostInterface iface;
    SimPlugIn* owner;
  } host_{};
  std::unique_ptr<plugin::LoadedDriver> loaded_;
  std::atomic<uint32_t> nextClientID_{1};
  std::atomic<uint32_t> propertiesChanged_{0};
};

// One device of a loaded driver in the stand-in world.
class SimPlugInDevice : public SimDevice {
 public:
  SimPlugInDevice(ObjectID id, std::shared_ptr<SimPlugIn> plugin, AudioObjectID driverDevice);

  Status name(std::string& out) const override;
  Status uid(std::string& out) const override;
  Status streamConfiguration(Scope scope, std::vector<uint32_t>& out) const override;
  Status bufferFrameSize(Scope scope, uint32_t& out) const override;
  Status nominalSampleRate(double& out) const override;
  Status setNominalSampleRate(double rate) override;
  Status elementName(Scope scope, uint32_t element, std::string& out) const override;
  Status setVolumeScalar(Scope scope, uint32_t element, float value) override;
  Status volumeScalar(Scope scope, uint32_t element, float& out) const override;
  Status isAlive(uint32_t& out) const override;
  // The device runs at its own rate: a client asking another one is refused ('!dat'); any
  // channel count is served, extra channels silent.
  Status openInput(double sampleRate, uint32_t channels,
                   std::unique_ptr<SimInputStream>& out) override;

  AudioObjectID driverDevice() const { return device_; }
  const std::shared_ptr<SimPlugIn>& plugin() const { return plugin_; }

 private:
  std::shared_ptr<SimPlugIn> plugin_;
  AudioObjectID device_;
};

// Loads the bundle and adds one SimPlugInDevice per device it lists, with IDs from
// config.id (or above every device already in the world). False with error set on failure.
bool sim_load_plugin(SimAudioSystem& system, const SimPlugInConfig& config, std::string& error);

}  // namespace tiralo::audio
