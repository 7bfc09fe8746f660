// The PipeWire backend's mirror of the graph: one connection (reconnecting on request), the
// registry's audio nodes and the "default" and "settings" metadata as tables, the round
// trips that wait for the daemon, and the notification of listeners from graph events. The
// AudioSystem methods (PipeWireAudioSystem.cpp) and the input unit read these tables.
//
// Threading: one pw_thread_loop thread (the notification thread) receives every graph event
// and calls the property listeners; the public methods take the thread loop's (recursive)
// lock, so a listener may call back in.
#pragma once
#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/AudioObjects.h"
#include "platform/audio/pipewire/PipeWireChanges.h"
#include "platform/audio/pipewire/PipeWireParse.h"

namespace tiralo::audio::pw {

constexpr int kRoundtripTimeoutSec = 3;
// Round trips a change may take to show in the object's own events (a node applies a param
// on its data thread and reports it on the next cycle): about a second in all.
constexpr int kSettleRoundtrips = 50;

class PipeWireAudioSystem;

struct Node {
  PipeWireAudioSystem* sys = nullptr;
  uint32_t globalId = 0;
  ObjectID serial = 0;
  pw_proxy* proxy = nullptr;
  spa_hook proxyListener{};
  spa_hook nodeListener{};
  std::string name, description, mediaClass;
  pw_node_state state = PW_NODE_STATE_CREATING;
  bool infoSeen = false;  // a device only once its properties are known
  std::vector<std::string> formatPositions, mapPositions, propPositions;
  uint32_t propChannels = 0;
  uint32_t formatRate = 0;
  std::vector<float> channelVolumes;
  // Errors the daemon sent for this proxy: how many, and the last one's result.
  uint32_t errors = 0;
  int lastError = 0;

  bool isSource() const {
    return mediaClass.rfind("Audio/Source", 0) == 0 || mediaClass.rfind("Audio/Duplex", 0) == 0;
  }
  bool isSink() const {
    return mediaClass.rfind("Audio/Sink", 0) == 0 || mediaClass.rfind("Audio/Duplex", 0) == 0;
  }
  bool isDevice() const { return isSource() || isSink(); }
  std::vector<std::string> positions() const {
    return node_positions(formatPositions, mapPositions, propPositions, propChannels);
  }
};

struct Metadata {
  PipeWireAudioSystem* sys = nullptr;
  uint32_t globalId = 0;
  std::string name;
  pw_proxy* proxy = nullptr;
  spa_hook proxyListener{};
  spa_hook metadataListener{};
  std::map<std::string, std::string> values;  // subject 0 only
  uint32_t errors = 0;
  int lastError = 0;
};

class PipeWireAudioSystem final : public AudioSystem {
 public:
  PipeWireAudioSystem() = default;
  ~PipeWireAudioSystem() override;

  // keepTrying: also without a daemon now, and reconnect whenever it is gone.
  bool connect(std::string& error, bool keepTrying);

  Status getDevices(std::vector<ObjectID>& out) override;
  Status getDefaultInputDevice(ObjectID& out) override;
  Status getDefaultOutputDevice(ObjectID& out) override;
  Status getDeviceName(ObjectID device, std::string& out) override;
  Status getDeviceUID(ObjectID device, std::string& out) override;
  Status getStreamConfiguration(ObjectID device, Scope scope,
                                std::vector<uint32_t>& channelsPerBuffer) override;
  Status getBufferFrameSize(ObjectID device, Scope scope, uint32_t& out) override;
  Status getBufferFrameSizeRange(ObjectID device, Scope scope, uint32_t& min,
                                 uint32_t& max) override;
  Status getNominalSampleRate(ObjectID device, double& out) override;
  Status setNominalSampleRate(ObjectID device, double rate) override;
  Status getIsAlive(ObjectID device, uint32_t& out) override;
  Status getElementName(ObjectID device, Scope scope, uint32_t element, std::string& out) override;
  Status setVolumeScalar(ObjectID device, Scope scope, uint32_t element, float value) override;
  Status addPropertyListener(ObjectID object, const PropertyAddress& address,
                             PropertyListenerProc proc, void* clientData) override;
  Status removePropertyListener(ObjectID object, const PropertyAddress& address,
                                PropertyListenerProc proc, void* clientData) override;
  bool hasInputUnitComponent() override { return true; }
  Status newInputUnit(std::unique_ptr<InputUnit>& out) override;

  // For the input unit (thread loop locked by the caller).
  pw_thread_loop* loop() const { return loop_; }
  pw_core* core() const { return core_; }
  const Node* deviceLocked(ObjectID id) const;
  double nominalRateLocked(const Node& n) const;
  uint32_t quantumLocked() const;
  const Settings& settingsLocked() const;
  // Waits until the daemon has handled everything sent so far: kOk, kNotRunning when the
  // connection is gone, kTimedOut when the daemon does not answer.
  Status roundtripLocked();

  // Graph events, on the loop thread.
  void onGlobal(uint32_t id, const char* type, const spa_dict* props);
  void onGlobalRemove(uint32_t id);
  void onNodeInfo(Node& n, const pw_node_info* info);
  void onNodeParam(Node& n, uint32_t id, const spa_pod* param);
  void onMetadataProperty(Metadata& m, uint32_t subject, const char* key, const char* value);
  void onCoreDone(uint32_t id, int seq);
  void onCoreError(uint32_t id, int res, const char* message);
  // forceDevices: tell the device-list listeners even if the list looks the same (the
  // connection went or came back).
  void publishChanges(bool forceDevices = false);
  void onReconnectTimer();

 private:
  struct Lock {
    explicit Lock(pw_thread_loop* l) : l_(l) { pw_thread_loop_lock(l_); }
    ~Lock() { pw_thread_loop_unlock(l_); }
    pw_thread_loop* l_;
  };

  bool openCoreLocked(std::string& error);
  void closeCoreLocked();
  void dropGraphLocked();
  void destroyNode(Node* n);
  void destroyMetadata(Metadata* m);
  const Metadata* metadataLocked(const char* name) const;
  std::string settingLocked(const char* key) const;
  ObjectID defaultLocked(const char* key, bool source) const;
  std::vector<ObjectID> deviceIdsLocked() const;
  void fire(const Change& change);

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  spa_hook coreListener_{};
  pw_registry* registry_ = nullptr;
  spa_hook registryListener_{};
  std::map<uint32_t, std::unique_ptr<Node>> nodes_;  // by global id
  std::map<uint32_t, std::unique_ptr<Metadata>> metadata_;
  std::vector<Listener> listeners_;
  Published published_;
  bool connected_ = false;
  spa_source* reconnectTimer_ = nullptr;
  // Latest sequence number the daemon has answered; several callers may wait at once.
  int lastDoneSeq_ = -1;
  // The sync sent on a reconnection; the graph is announced when the daemon answers it.
  int reconnectSeq_ = -1;
};

}  // namespace tiralo::audio::pw
