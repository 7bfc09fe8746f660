// The process-tap backend's mirror of the PipeWire graph: clients, sinks, output streams,
// ports and links as tables; the taps with their capture nodes and the links we made for
// them; the aggregates and IO procedures; the listeners and what they were last told.
// Every field is guarded by the thread loop's lock; graph events arrive on its thread.
#pragma once
#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/SerialQueue.h"
#include "platform/audio/ProcessTaps.h"
#include "platform/audio/pipewire/PipeWireCaptureNode.h"
#include "platform/audio/pipewire/PipeWireParse.h"
#include "platform/audio/pipewire/PipeWireTapRules.h"

namespace tiralo::audio::pw {

struct TapGraph;

struct GClient {
  TapGraph* g = nullptr;
  uint32_t id = 0;
  ObjectID serial = 0;
  pw_proxy* proxy = nullptr;
  spa_hook listener{};
  bool infoSeen = false;
  int32_t pid = 0;  // application.process.id; 0 when it has none
};

struct GNode {
  TapGraph* g = nullptr;
  uint32_t id = 0;
  ObjectID serial = 0;
  std::string name, description, mediaClass;
  uint32_t client = 0;  // client global id; 0 when none
  pw_proxy* proxy = nullptr;
  spa_hook listener{};
  bool infoSeen = false;
  pw_node_state state = PW_NODE_STATE_CREATING;
  int32_t pid = 0;  // the node's own application.process.id, if any
  std::vector<std::string> formatPositions, mapPositions, propPositions;
  uint32_t propChannels = 0;
  bool isSink() const {
    return mediaClass.rfind("Audio/Sink", 0) == 0 || mediaClass.rfind("Audio/Duplex", 0) == 0;
  }
  bool isOutputStream() const { return mediaClass == "Stream/Output/Audio"; }
  std::vector<std::string> positions() const {
    return node_positions(formatPositions, mapPositions, propPositions, propChannels);
  }
};

struct GPort {
  uint32_t id = 0;
  uint32_t node = 0;
  bool output = false;
  bool monitor = false;
  uint32_t index = 0;  // port.id
  std::string name, channel;
};

struct GLink {
  uint32_t id = 0;
  uint32_t outNode = 0, outPort = 0, inNode = 0, inPort = 0;
};

struct GMetadata {
  TapGraph* g = nullptr;
  std::string name;
  pw_proxy* proxy = nullptr;
  spa_hook listener{};
  std::map<std::string, std::string> values;
};

// A link we made for a tap; destroying it removes the link (thread loop locked).
struct OwnLink {
  OwnLink() = default;
  ~OwnLink();
  OwnLink(const OwnLink&) = delete;
  OwnLink& operator=(const OwnLink&) = delete;
  TapGraph* g = nullptr;
  pw_proxy* proxy = nullptr;
  spa_hook listener{}, linkListener{};
  bool gone = false;    // the daemon removed it or refused it
  bool active = false;  // data flows over it
};

struct GTap {
  ObjectID id = 0;
  TapDescription description;
  PlanTap plan;        // pids resolved at creation
  std::string device;  // device kinds: the sink's node.name
  std::string uid;     // the capture node's node.name
  uint32_t channels = 0;
  std::unique_ptr<CaptureNode> node;
  std::map<PlannedLink, std::unique_ptr<OwnLink>> links;
  std::set<PlannedLink> refused;  // not asked again while the same ports stand
};

struct GAggregate {
  ObjectID id = 0;
  AggregateDeviceDescription description;
  ObjectID tap = 0;
};

struct GListener {
  ObjectID object = 0;
  PropertyAddress address{};
  SerialQueue* queue = nullptr;
  std::shared_ptr<ListenerBlock> block;
};

// What listeners were last told about.
struct TapPublished {
  std::vector<ObjectID> processes, devices;
  ObjectID defaultOutput = 0;
  struct Process {
    std::vector<ObjectID> devices;
    bool running = false;
  };
  std::map<ObjectID, Process> perProcess;
  std::map<ObjectID, std::vector<std::string>> perDevice;  // channel positions
  std::map<ObjectID, uint32_t> tapRates;
};

struct TapGraph {
  explicit TapGraph(bool interleaved) : interleaved(interleaved) {}
  ~TapGraph();

  bool connect(std::string& error);
  Status roundtripLocked();

  // Graph events (loop thread).
  void onGlobal(uint32_t id, uint32_t permissions, const char* type, const spa_dict* props);
  void onGlobalRemove(uint32_t id);
  void onCoreInfo(const pw_core_info* info);
  void onCoreDone(uint32_t id, int seq);
  void onCoreError(uint32_t id, int res);
  void onClientInfo(GClient& c, const pw_client_info* info);
  void onNodeInfo(GNode& n, const pw_node_info* info);
  void onNodeParam(GNode& n, uint32_t id, const spa_pod* param);
  void onMetadataProperty(GMetadata& m, uint32_t subject, const char* key, const char* value);
  // Runs update() once on the loop after the present batch of events.
  void scheduleUpdate();
  // Re-links every tap and tells listeners what changed.
  void update();
  void relink(GTap& tap);
  // Whether every link the tap has made carries data (or has failed).
  bool tapSettledLocked(const GTap& tap) const;
  void publish();

  // Reads (locked).
  const GClient* processLocked(ObjectID id) const;
  const GNode* sinkLocked(ObjectID id) const;
  const GNode* sinkByNameLocked(const std::string& name) const;
  int32_t streamPid(const GNode& n, bool& known) const;
  std::vector<ObjectID> processesLocked() const;
  std::vector<ObjectID> sinksLocked() const;
  ObjectID defaultOutputLocked() const;
  std::vector<ObjectID> processDevicesLocked(const GClient& c) const;
  bool processRunningLocked(const GClient& c) const;
  uint32_t graphRateLocked() const;
  uint32_t tapRateLocked(const GTap& t) const;
  GTap* tapLocked(ObjectID id);
  GAggregate* aggregateLocked(ObjectID id);
  const GNode* nodeByNameLocked(const std::string& name) const;
  void notify(ObjectID object, uint32_t selector, Scope scope);

  const bool interleaved;
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  spa_hook coreListener{};
  pw_registry* registry = nullptr;
  spa_hook registryListener{};
  spa_source* updateEvent = nullptr;
  spa_source* rateTimer = nullptr;
  bool connected = false;
  std::string version;
  int lastDoneSeq = -1;

  std::map<uint32_t, std::unique_ptr<GClient>> clients;
  std::map<uint32_t, std::unique_ptr<GNode>> nodes;
  std::map<uint32_t, GPort> ports;
  std::map<uint32_t, GLink> links;
  std::map<uint32_t, std::unique_ptr<GMetadata>> metadata;

  std::map<ObjectID, std::unique_ptr<GTap>> taps;
  std::map<ObjectID, GAggregate> aggregates;
  std::map<IOProcID, ObjectID> procs;  // IO procedure -> aggregate
  ObjectID nextObject = 0x70000000;    // taps and aggregates; far above any serial
  IOProcID nextProc = 1;
  ListenerToken nextToken = 1;
  std::map<ListenerToken, GListener> listeners;
  TapPublished published;
  bool updating = false;
};

}  // namespace tiralo::audio::pw
