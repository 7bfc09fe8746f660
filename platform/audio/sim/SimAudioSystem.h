// The stand-in audio system: a small scripted world of devices that behaves in real time.
// Input units run paced IO threads (one cycle per buffer period, absolute deadlines on the
// monotonic clock); property listeners fire on a notification thread that also plays the
// scenario's timed world events. The scenario format is described in docs/sim-scenarios.md.
#pragma once
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/audio/AudioObjects.h"
#include "platform/audio/sim/ScenarioDevice.h"
#include "platform/audio/sim/SimDevice.h"
#include "platform/audio/sim/SimPlugInConfig.h"

namespace tiralo::audio {

// A property operation that fails with a fixed status. Unset scope/element match any.
struct SimPropertyFault {
  enum class Op { Get, Set, Listen };
  Op op = Op::Get;  // reads, changes, or adding a listener for the property
  uint32_t selector = 0;
  ObjectID object = 0;
  std::optional<Scope> scope;
  std::optional<uint32_t> element;
  Status status = status::kUnspecified;
};

// How the platform's input unit behaves, step by step.
struct SimInputUnitConfig {
  bool componentPresent = true;
  // Step name -> status it fails with. Steps: "instantiate", "enableIO",
  // "setCurrentDevice", "setMaximumFramesPerSlice", "getDeviceFormat", "setStreamFormat",
  // "setInputCallback", "initialize", "getClientFormat", "start".
  std::map<std::string, Status> failures;
  std::optional<double> negotiatedRate;        // read-back rate differs from the request
  std::optional<uint32_t> negotiatedChannels;  // read-back channels differ from the request
  std::optional<double> deviceSideRate;        // device-side rate the unit reports
};

// Something that happens to the world at a time after the system was created.
struct SimWorldEvent {
  enum class Kind {
    AddDevice,
    RemoveDevice,
    SetNominalRate,
    SetStreams,
    SetDefaultInput,
    SetDefaultOutput,
    SetAlive
  };
  Kind kind = Kind::AddDevice;
  uint64_t atMs = 0;
  ObjectID device = 0;
  double rate = 0;
  Scope scope = Scope::Input;
  std::vector<uint32_t> streams;
  bool alive = true;
  std::optional<ScenarioDeviceConfig> newDevice;  // AddDevice
};

struct SimScenario {
  std::vector<ScenarioDeviceConfig> devices;
  ObjectID defaultInput = 0;
  ObjectID defaultOutput = 0;
  std::vector<SimPropertyFault> propertyFaults;
  SimInputUnitConfig inputUnit;
  std::vector<SimWorldEvent> events;
  std::vector<SimPlugInConfig> plugins;  // driver bundles loaded into the world
};

class SimAudioSystem : public AudioSystem {
 public:
  explicit SimAudioSystem(SimScenario scenario);
  ~SimAudioSystem() override;
  SimAudioSystem(const SimAudioSystem&) = delete;
  SimAudioSystem& operator=(const SimAudioSystem&) = delete;

  // Adds a device to the world (listed after the existing ones) and notifies
  // kDevices listeners. Fails with '!obj' if the ID is 0, 1 or taken.
  Status addDevice(std::shared_ptr<SimDevice> device);
  // Removes a device; a running unit on it stops delivering. Notifies kDevices listeners,
  // and the default-device listeners when a default moves to another device.
  Status removeDevice(ObjectID id);
  // Test access to state the interface only writes.
  Status volumeScalar(ObjectID device, Scope scope, uint32_t element, float& out);

  // AudioSystem
  Status getDevices(std::vector<ObjectID>& out) override;
  Status getDefaultInputDevice(ObjectID& out) override;
  Status getDefaultOutputDevice(ObjectID& out) override;
  Status getDeviceName(ObjectID device, std::string& out) override;
  Status getDeviceUID(ObjectID device, std::string& out) override;
  Status getStreamConfiguration(ObjectID device, Scope scope,
                                std::vector<uint32_t>& channelsPerBuffer) override;
  Status getBufferFrameSize(ObjectID device, Scope scope, uint32_t& out) override;
  Status getNominalSampleRate(ObjectID device, double& out) override;
  Status setNominalSampleRate(ObjectID device, double rate) override;
  Status getIsAlive(ObjectID device, uint32_t& out) override;
  Status getElementName(ObjectID device, Scope scope, uint32_t element, std::string& out) override;
  Status setVolumeScalar(ObjectID device, Scope scope, uint32_t element, float value) override;
  Status addPropertyListener(ObjectID object, const PropertyAddress& address,
                             PropertyListenerProc proc, void* clientData) override;
  Status removePropertyListener(ObjectID object, const PropertyAddress& address,
                                PropertyListenerProc proc, void* clientData) override;
  bool hasInputUnitComponent() override;
  Status newInputUnit(std::unique_ptr<InputUnit>& out) override;

  // Used by the input unit (world lock taken inside).
  std::shared_ptr<SimDevice> findDevice(ObjectID id);
  const SimInputUnitConfig& inputUnitConfig() const { return unitConfig_; }
  // A device stopped being alive on its own (a scripted IO fault); tells the listeners.
  void deviceDied(SimDevice& device);

 private:
  struct Listener {
    ObjectID object;
    PropertyAddress address;
    PropertyListenerProc proc;
    void* clientData;
  };
  struct Notification {
    ObjectID object;
    PropertyAddress address;
  };

  // World lock held by the caller for these.
  std::shared_ptr<SimDevice> deviceLocked(ObjectID id) const;
  Status faultLocked(SimPropertyFault::Op op, uint32_t selector, ObjectID object, Scope scope,
                     uint32_t element) const;
  Status addDeviceLocked(std::shared_ptr<SimDevice> device);
  Status removeDeviceLocked(ObjectID id);
  void applyEventLocked(const SimWorldEvent& e);
  ObjectID firstDeviceWithLocked(Scope scope, ObjectID except) const;

  // Queues a notification; may be called with mu_ held (lock order: mu_, then notifyMu_).
  void notify(ObjectID object, PropertyAddress address);
  void notificationMain();
  void dispatch(const Notification& n);

  // World state.
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<SimDevice>> devices_;
  ObjectID defaultInput_ = 0;
  ObjectID defaultOutput_ = 0;
  std::vector<SimPropertyFault> faults_;
  const SimInputUnitConfig unitConfig_;

  // Listeners; dispatch happens without any lock held so a listener may call back in.
  std::mutex listenerMu_;
  std::condition_variable listenerCv_;
  std::vector<Listener> listeners_;
  bool dispatching_ = false;

  // Notification thread: pending notifications and the scenario's timed events.
  std::mutex notifyMu_;
  std::condition_variable notifyCv_;
  std::deque<Notification> pending_;
  std::vector<SimWorldEvent> events_;  // sorted by time
  size_t nextEvent_ = 0;
  bool quit_ = false;
  uint64_t createdNs_ = 0;
  std::thread notifier_;
};

// Reads a scenario; on failure returns null and sets error to one line saying what and where.
std::unique_ptr<SimAudioSystem> sim_audio_system_from_json(const std::string& text,
                                                           std::string& error);
std::unique_ptr<AudioSystem> sim_audio_system_from_file(const std::string& path,
                                                        std::string& error);
// Parsing alone, for tools and tests.
bool sim_parse_scenario(const std::string& text, SimScenario& out, std::string& error);

}  // namespace tiralo::audio
