#include "platform/audio/pipewire/PipeWireAudioSystem.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/audio/type-info.h>
#include <spa/param/props.h>
#include <spa/pod/builder.h>
#include <spa/pod/iter.h>
#include <spa/utils/json.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <thread>

namespace tiralo::audio {
namespace {

constexpr int kRoundtripTimeoutSec = 3;
// Round trips a change may take to show in the object's own events (a node applies a param
// on its data thread and reports it on the next cycle): about a second in all.
constexpr int kSettleRoundtrips = 50;

// The status for an error the daemon sent about a call on one of our proxies.
Status proxy_error_status(int res) {
  switch (res) {
    case -ENOENT:
    case -ESRCH:
      return status::kBadObject;
    case -EPIPE:
      return status::kNotRunning;
    default:
      return audio_status::kRefused;
  }
}

bool volumes_match(const std::vector<float>& have, const std::vector<float>& want) {
  if (have.size() != want.size()) return false;
  for (size_t i = 0; i < have.size(); ++i)
    if (std::fabs(have[i] - want[i]) > 1e-4f) return false;
  return true;
}

std::string channel_name(uint32_t id) {
  for (const spa_type_info* t = spa_type_audio_channel; t->name; ++t) {
    if (t->type != id) continue;
    const char* s = std::strrchr(t->name, ':');
    return s ? s + 1 : t->name;
  }
  return "UNK";
}

// "[ FL FR ]", "FL,FR" or "FL FR".
std::vector<std::string> parse_position_list(const char* text) {
  std::vector<std::string> out;
  std::string cur;
  for (const char* p = text; p && *p; ++p) {
    const char c = *p;
    if (c == '[' || c == ']' || c == ',' || c == ' ' || c == '\t' || c == '"') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// The "name" member of a default-device value such as {"name":"alsa_input.usb"}.
std::string parse_default_name(const std::string& value) {
  spa_json it[2];
  spa_json_init(&it[0], value.c_str(), value.size());
  if (spa_json_enter_object(&it[0], &it[1]) <= 0) return {};
  char key[256];
  while (spa_json_get_string(&it[1], key, sizeof(key)) > 0) {
    if (std::strcmp(key, "name") == 0) {
      char name[1024];
      if (spa_json_get_string(&it[1], name, sizeof(name)) > 0) return name;
      return {};
    }
    const char* v;
    if (spa_json_next(&it[1], &v) <= 0) break;
  }
  return {};
}

uint32_t parse_uint(const std::string& s) {
  if (s.empty()) return 0;
  char* end = nullptr;
  const unsigned long v = std::strtoul(s.c_str(), &end, 10);
  return end && *end == 0 ? uint32_t(v) : 0;
}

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
    if (!formatPositions.empty()) return formatPositions;
    if (!mapPositions.empty()) return mapPositions;
    if (!propPositions.empty()) return propPositions;
    std::vector<std::string> aux;
    for (uint32_t i = 0; i < propChannels; ++i) aux.push_back("AUX" + std::to_string(i));
    return aux;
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

struct Listener {
  ObjectID object;
  PropertyAddress address;
  PropertyListenerProc proc;
  void* clientData;
};

// What listeners have last been told, to turn graph events into property changes.
struct Published {
  std::vector<ObjectID> devices;
  ObjectID defaultInput = kNoObject, defaultOutput = kNoObject;
  struct Device {
    double rate = 0;
    std::vector<std::string> input, output;
  };
  std::map<ObjectID, Device> perDevice;
};

class PipeWireInputUnit;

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
  void fire(ObjectID object, const PropertyAddress& address);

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
};

// --- PipeWire event tables ------------------------------------------------------------

void registry_global(void* data, uint32_t id, uint32_t, const char* type, uint32_t,
                     const spa_dict* props) {
  static_cast<PipeWireAudioSystem*>(data)->onGlobal(id, type, props);
}
void registry_global_remove(void* data, uint32_t id) {
  static_cast<PipeWireAudioSystem*>(data)->onGlobalRemove(id);
}
const pw_registry_events kRegistryEvents = [] {
  pw_registry_events e{};
  e.version = PW_VERSION_REGISTRY_EVENTS;
  e.global = registry_global;
  e.global_remove = registry_global_remove;
  return e;
}();

void core_done(void* data, uint32_t id, int seq) {
  static_cast<PipeWireAudioSystem*>(data)->onCoreDone(id, seq);
}
void core_error(void* data, uint32_t id, int, int res, const char* message) {
  static_cast<PipeWireAudioSystem*>(data)->onCoreError(id, res, message);
}
const pw_core_events kCoreEvents = [] {
  pw_core_events e{};
  e.version = PW_VERSION_CORE_EVENTS;
  e.done = core_done;
  e.error = core_error;
  return e;
}();

void node_info(void* data, const pw_node_info* info) {
  Node* n = static_cast<Node*>(data);
  n->sys->onNodeInfo(*n, info);
}
void node_param(void* data, int, uint32_t id, uint32_t, uint32_t, const spa_pod* param) {
  Node* n = static_cast<Node*>(data);
  n->sys->onNodeParam(*n, id, param);
}
const pw_node_events kNodeEvents = [] {
  pw_node_events e{};
  e.version = PW_VERSION_NODE_EVENTS;
  e.info = node_info;
  e.param = node_param;
  return e;
}();

int metadata_property(void* data, uint32_t subject, const char* key, const char*,
                      const char* value) {
  Metadata* m = static_cast<Metadata*>(data);
  m->sys->onMetadataProperty(*m, subject, key, value);
  return 0;
}
const pw_metadata_events kMetadataEvents = [] {
  pw_metadata_events e{};
  e.version = PW_VERSION_METADATA_EVENTS;
  e.property = metadata_property;
  return e;
}();

// --- Connection -----------------------------------------------------------------------

bool PipeWireAudioSystem::connect(std::string& error, bool keepTrying) {
  pw_init(nullptr, nullptr);
  loop_ = pw_thread_loop_new("tiralo-pw-notify", nullptr);
  if (!loop_) {
    error = "Cannot create the PipeWire thread loop";
    return false;
  }
  context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
  if (!context_) {
    error = "Cannot create a PipeWire context";
    return false;
  }
  if (pw_thread_loop_start(loop_) < 0) {
    error = "Cannot start the PipeWire thread loop";
    return false;
  }
  Lock lock(loop_);
  if (keepTrying) {
    reconnectTimer_ = pw_loop_add_timer(
        pw_thread_loop_get_loop(loop_),
        [](void* data, uint64_t) { static_cast<PipeWireAudioSystem*>(data)->onReconnectTimer(); },
        this);
    if (reconnectTimer_) {
      timespec first{0, 250000000}, every{0, 250000000};
      pw_loop_update_timer(pw_thread_loop_get_loop(loop_), reconnectTimer_, &first, &every, false);
    }
  }
  if (!openCoreLocked(error)) return keepTrying && reconnectTimer_;
  // Globals, then the bound objects' info and params, then params enumerated in reply.
  for (int i = 0; i < 3 && connected_; ++i) {
    if (roundtripLocked() == audio_status::kTimedOut) {
      error = "PipeWire did not answer during set-up";
      if (!keepTrying) return false;
    }
  }
  if (!connected_) {
    error = "PipeWire connection lost during set-up";
    return keepTrying && reconnectTimer_;
  }
  publishChanges();
  return true;
}

bool PipeWireAudioSystem::openCoreLocked(std::string& error) {
  core_ = pw_context_connect(context_, nullptr, 0);
  if (!core_) {
    error = std::string("Cannot connect to PipeWire: ") + std::strerror(errno);
    return false;
  }
  connected_ = true;
  pw_core_add_listener(core_, &coreListener_, &kCoreEvents, this);
  registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
  pw_registry_add_listener(registry_, &registryListener_, &kRegistryEvents, this);
  return true;
}

void PipeWireAudioSystem::closeCoreLocked() {
  if (registry_) {
    spa_hook_remove(&registryListener_);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    registry_ = nullptr;
  }
  if (core_) {
    spa_hook_remove(&coreListener_);
    pw_core_disconnect(core_);
    core_ = nullptr;
  }
  connected_ = false;
}

void PipeWireAudioSystem::dropGraphLocked() {
  for (auto& [id, n] : nodes_) destroyNode(n.get());
  nodes_.clear();
  for (auto& [id, m] : metadata_) destroyMetadata(m.get());
  metadata_.clear();
}

// Loop thread, every 250 ms while reconnecting is asked for: a lost connection is closed
// here (not inside its own error event) and a new one opened once a daemon answers. The
// graph then arrives object by object, each announced as usual.
void PipeWireAudioSystem::onReconnectTimer() {
  if (connected_) return;
  closeCoreLocked();
  std::string error;
  if (!openCoreLocked(error)) return;
  publishChanges(true);
}

PipeWireAudioSystem::~PipeWireAudioSystem() {
  if (loop_) {
    pw_thread_loop_lock(loop_);
    if (reconnectTimer_) pw_loop_destroy_source(pw_thread_loop_get_loop(loop_), reconnectTimer_);
    reconnectTimer_ = nullptr;
    dropGraphLocked();
    closeCoreLocked();
    pw_thread_loop_unlock(loop_);
    pw_thread_loop_stop(loop_);
  }
  if (context_) pw_context_destroy(context_);
  if (loop_) pw_thread_loop_destroy(loop_);
}

Status PipeWireAudioSystem::roundtripLocked() {
  if (!connected_) return status::kNotRunning;
  // Waiting on the loop thread itself would never end; a listener gets no round trip.
  if (pw_thread_loop_in_thread(loop_)) return status::kOk;
  const int seq = pw_core_sync(core_, PW_ID_CORE, 0);
  if (seq < 0) return status::kNotRunning;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(kRoundtripTimeoutSec);
  while (lastDoneSeq_ < seq && connected_) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::seconds(0)) return audio_status::kTimedOut;
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
    timespec abstime;
    pw_thread_loop_get_time(loop_, &abstime, ms * SPA_NSEC_PER_MSEC);
    (void)pw_thread_loop_timed_wait_full(loop_, &abstime);  // woken early: look again
  }
  return connected_ ? status::kOk : status::kNotRunning;
}

void PipeWireAudioSystem::onCoreDone(uint32_t id, int seq) {
  if (id == PW_ID_CORE && seq > lastDoneSeq_) {
    lastDoneSeq_ = seq;
    pw_thread_loop_signal(loop_, false);
  }
}

void PipeWireAudioSystem::onCoreError(uint32_t id, int res, const char*) {
  if (id != PW_ID_CORE) {
    // An error for one of our proxies: the call that caused it looks for it.
    for (auto& [gid, n] : nodes_)
      if (n->proxy && pw_proxy_get_id(n->proxy) == id) ++n->errors, n->lastError = res;
    for (auto& [gid, m] : metadata_)
      if (m->proxy && pw_proxy_get_id(m->proxy) == id) ++m->errors, m->lastError = res;
    pw_thread_loop_signal(loop_, false);
    return;
  }
  if (res != -EPIPE) return;
  // The daemon went away: every device with it.
  connected_ = false;
  dropGraphLocked();
  pw_thread_loop_signal(loop_, false);
  publishChanges(true);
}

// --- Graph objects --------------------------------------------------------------------

void PipeWireAudioSystem::onGlobal(uint32_t id, const char* type, const spa_dict* props) {
  if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
    const char* cls = props ? spa_dict_lookup(props, PW_KEY_MEDIA_CLASS) : nullptr;
    if (!cls || std::strncmp(cls, "Audio/", 6) != 0) return;
    auto n = std::make_unique<Node>();
    n->sys = this;
    n->globalId = id;
    n->mediaClass = cls;
    if (!n->isDevice()) return;
    const char* serial = spa_dict_lookup(props, PW_KEY_OBJECT_SERIAL);
    const unsigned long long s = serial ? std::strtoull(serial, nullptr, 10) : 0;
    // object.serial never repeats within a daemon's life; 0 and 1 mean "none" and "system".
    if (s <= kSystemObject || s > UINT32_MAX) return;
    n->serial = ObjectID(s);
    if (const char* v = spa_dict_lookup(props, PW_KEY_NODE_NAME)) n->name = v;
    if (const char* v = spa_dict_lookup(props, PW_KEY_NODE_DESCRIPTION)) n->description = v;
    n->proxy = static_cast<pw_proxy*>(
        pw_registry_bind(registry_, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
    if (!n->proxy) return;
    pw_proxy_add_object_listener(n->proxy, &n->nodeListener, &kNodeEvents, n.get());
    uint32_t ids[] = {SPA_PARAM_Props, SPA_PARAM_Format};
    pw_node_subscribe_params(reinterpret_cast<pw_node*>(n->proxy), ids, 2);
    nodes_[id] = std::move(n);
    publishChanges();
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
    const char* name = props ? spa_dict_lookup(props, PW_KEY_METADATA_NAME) : nullptr;
    if (!name || (std::strcmp(name, "default") != 0 && std::strcmp(name, "settings") != 0)) return;
    auto m = std::make_unique<Metadata>();
    m->sys = this;
    m->globalId = id;
    m->name = name;
    m->proxy = static_cast<pw_proxy*>(
        pw_registry_bind(registry_, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
    if (!m->proxy) return;
    pw_proxy_add_object_listener(m->proxy, &m->metadataListener, &kMetadataEvents, m.get());
    metadata_[id] = std::move(m);
  }
}

void PipeWireAudioSystem::destroyNode(Node* n) {
  if (!n->proxy) return;
  spa_hook_remove(&n->nodeListener);
  pw_proxy_destroy(n->proxy);
  n->proxy = nullptr;
}

void PipeWireAudioSystem::destroyMetadata(Metadata* m) {
  if (!m->proxy) return;
  spa_hook_remove(&m->metadataListener);
  pw_proxy_destroy(m->proxy);
  m->proxy = nullptr;
}

void PipeWireAudioSystem::onGlobalRemove(uint32_t id) {
  if (auto it = nodes_.find(id); it != nodes_.end()) {
    destroyNode(it->second.get());
    nodes_.erase(it);
    publishChanges();
  } else if (auto mt = metadata_.find(id); mt != metadata_.end()) {
    destroyMetadata(mt->second.get());
    metadata_.erase(mt);
    publishChanges();
  }
}

void PipeWireAudioSystem::onNodeInfo(Node& n, const pw_node_info* info) {
  n.infoSeen = true;
  if (info->change_mask & PW_NODE_CHANGE_MASK_STATE) n.state = info->state;
  if ((info->change_mask & PW_NODE_CHANGE_MASK_PROPS) && info->props) {
    const spa_dict* p = info->props;
    if (const char* v = spa_dict_lookup(p, PW_KEY_NODE_NAME)) n.name = v;
    if (const char* v = spa_dict_lookup(p, PW_KEY_NODE_DESCRIPTION)) n.description = v;
    if (const char* v = spa_dict_lookup(p, PW_KEY_AUDIO_CHANNELS)) n.propChannels = parse_uint(v);
    if (const char* v = spa_dict_lookup(p, SPA_KEY_AUDIO_POSITION))
      n.propPositions = parse_position_list(v);
  }
  publishChanges();
}

void PipeWireAudioSystem::onNodeParam(Node& n, uint32_t id, const spa_pod* param) {
  if (!param) return;
  if (id == SPA_PARAM_Format) {
    spa_audio_info_raw info{};
    if (spa_format_audio_raw_parse(param, &info) < 0) return;
    n.formatRate = info.rate;
    n.formatPositions.clear();
    for (uint32_t c = 0; c < info.channels && c < SPA_AUDIO_MAX_CHANNELS; ++c)
      n.formatPositions.push_back(channel_name(info.position[c]));
  } else if (id == SPA_PARAM_Props && spa_pod_is_object_type(param, SPA_TYPE_OBJECT_Props)) {
    const spa_pod_object* obj = reinterpret_cast<const spa_pod_object*>(param);
    const spa_pod_prop* prop;
    SPA_POD_OBJECT_FOREACH(obj, prop) {
      if (prop->key == SPA_PROP_channelVolumes) {
        float vols[SPA_AUDIO_MAX_CHANNELS];
        const uint32_t count =
            spa_pod_copy_array(&prop->value, SPA_TYPE_Float, vols, SPA_AUDIO_MAX_CHANNELS);
        n.channelVolumes.assign(vols, vols + count);
      } else if (prop->key == SPA_PROP_channelMap) {
        uint32_t map[SPA_AUDIO_MAX_CHANNELS];
        const uint32_t count =
            spa_pod_copy_array(&prop->value, SPA_TYPE_Id, map, SPA_AUDIO_MAX_CHANNELS);
        n.mapPositions.clear();
        for (uint32_t c = 0; c < count; ++c) n.mapPositions.push_back(channel_name(map[c]));
      }
    }
  } else {
    return;
  }
  publishChanges();
}

void PipeWireAudioSystem::onMetadataProperty(Metadata& m, uint32_t subject, const char* key,
                                             const char* value) {
  if (subject != 0) return;
  if (!key) {
    m.values.clear();
  } else if (!value) {
    m.values.erase(key);
  } else {
    m.values[key] = value;
  }
  publishChanges();
}

// --- Reading the tables (thread loop locked) ------------------------------------------

const Node* PipeWireAudioSystem::deviceLocked(ObjectID id) const {
  if (id == kNoObject || id == kSystemObject) return nullptr;
  for (const auto& [gid, n] : nodes_)
    if (n->serial == id && n->infoSeen) return n.get();
  return nullptr;
}

const Metadata* PipeWireAudioSystem::metadataLocked(const char* name) const {
  for (const auto& [gid, m] : metadata_)
    if (m->name == name) return m.get();
  return nullptr;
}

std::string PipeWireAudioSystem::settingLocked(const char* key) const {
  const Metadata* m = metadataLocked("settings");
  if (!m) return {};
  auto it = m->values.find(key);
  return it == m->values.end() ? std::string() : it->second;
}

double PipeWireAudioSystem::nominalRateLocked(const Node& n) const {
  if (const uint32_t forced = parse_uint(settingLocked("clock.force-rate"))) return forced;
  if (n.state == PW_NODE_STATE_RUNNING && n.formatRate) return n.formatRate;
  if (const uint32_t rate = parse_uint(settingLocked("clock.rate"))) return rate;
  return n.formatRate ? n.formatRate : 48000;
}

uint32_t PipeWireAudioSystem::quantumLocked() const {
  if (const uint32_t forced = parse_uint(settingLocked("clock.force-quantum"))) return forced;
  if (const uint32_t q = parse_uint(settingLocked("clock.quantum"))) return q;
  return 1024;
}

ObjectID PipeWireAudioSystem::defaultLocked(const char* key, bool source) const {
  const Metadata* m = metadataLocked("default");
  if (!m) return kNoObject;
  auto it = m->values.find(key);
  if (it == m->values.end()) return kNoObject;
  const std::string name = parse_default_name(it->second);
  for (const auto& [gid, n] : nodes_)
    if (n->infoSeen && n->name == name && (source ? n->isSource() : n->isSink())) return n->serial;
  return kNoObject;
}

std::vector<ObjectID> PipeWireAudioSystem::deviceIdsLocked() const {
  std::vector<ObjectID> ids;
  for (const auto& [gid, n] : nodes_)
    if (n->infoSeen) ids.push_back(n->serial);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// --- Change notification --------------------------------------------------------------

void PipeWireAudioSystem::fire(ObjectID object, const PropertyAddress& address) {
  // A copy: a listener may add or remove listeners. One removed meanwhile is skipped.
  const std::vector<Listener> snapshot = listeners_;
  for (const Listener& l : snapshot) {
    if (l.object != object || !(l.address == address)) continue;
    const bool still = std::any_of(listeners_.begin(), listeners_.end(), [&](const Listener& x) {
      return x.object == l.object && x.address == l.address && x.proc == l.proc &&
             x.clientData == l.clientData;
    });
    if (still) l.proc(object, 1, &address, l.clientData);
  }
}

void PipeWireAudioSystem::publishChanges(bool forceDevices) {
  Published now;
  now.devices = deviceIdsLocked();
  now.defaultInput = defaultLocked("default.audio.source", true);
  now.defaultOutput = defaultLocked("default.audio.sink", false);
  for (const auto& [gid, n] : nodes_) {
    if (!n->infoSeen) continue;
    Published::Device d;
    d.rate = nominalRateLocked(*n);
    if (n->isSource()) d.input = n->positions();
    if (n->isSink()) d.output = n->positions();
    now.perDevice[n->serial] = d;
  }
  Published before = std::move(published_);
  published_ = now;
  if (listeners_.empty()) return;

  for (const auto& [id, old] : before.perDevice)
    if (!now.perDevice.count(id)) fire(id, {prop::kDeviceIsAlive, Scope::Global, 0});
  if (forceDevices || now.devices != before.devices)
    fire(kSystemObject, {prop::kDevices, Scope::Global, 0});
  if (now.defaultInput != before.defaultInput)
    fire(kSystemObject, {prop::kDefaultInputDevice, Scope::Global, 0});
  if (now.defaultOutput != before.defaultOutput)
    fire(kSystemObject, {prop::kDefaultOutputDevice, Scope::Global, 0});
  for (const auto& [id, d] : now.perDevice) {
    auto it = before.perDevice.find(id);
    if (it == before.perDevice.end()) continue;  // new devices are announced by the list
    if (it->second.rate != d.rate) fire(id, {prop::kNominalSampleRate, Scope::Global, 0});
    if (it->second.input != d.input) fire(id, {prop::kStreamConfiguration, Scope::Input, 0});
    if (it->second.output != d.output) fire(id, {prop::kStreamConfiguration, Scope::Output, 0});
  }
}

// --- AudioSystem ----------------------------------------------------------------------

Status PipeWireAudioSystem::getDevices(std::vector<ObjectID>& out) {
  Lock lock(loop_);
  if (!connected_) return status::kNotRunning;
  out = deviceIdsLocked();
  return status::kOk;
}

Status PipeWireAudioSystem::getDefaultInputDevice(ObjectID& out) {
  Lock lock(loop_);
  if (!connected_) return status::kNotRunning;
  out = defaultLocked("default.audio.source", true);
  return status::kOk;
}

Status PipeWireAudioSystem::getDefaultOutputDevice(ObjectID& out) {
  Lock lock(loop_);
  if (!connected_) return status::kNotRunning;
  out = defaultLocked("default.audio.sink", false);
  return status::kOk;
}

Status PipeWireAudioSystem::getDeviceName(ObjectID device, std::string& out) {
  Lock lock(loop_);
  const Node* n = deviceLocked(device);
  if (!n) return status::kBadObject;
  out = n->description.empty() ? n->name : n->description;
  return status::kOk;
}

Status PipeWireAudioSystem::getDeviceUID(ObjectID device, std::string& out) {
  Lock lock(loop_);
  const Node* n = deviceLocked(device);
  if (!n) return status::kBadObject;
  out = n->name;
  return status::kOk;
}

Status PipeWireAudioSystem::getStreamConfiguration(ObjectID device, Scope scope,
                                                   std::vector<uint32_t>& channelsPerBuffer) {
  Lock lock(loop_);
  const Node* n = deviceLocked(device);
  if (!n) return status::kBadObject;
  if (scope == Scope::Global) return status::kUnknownProperty;
  const bool has = scope == Scope::Input ? n->isSource() : n->isSink();
  const size_t channels = has ? n->positions().size() : 0;
  // One interleaved stream per direction, as a capture or playback stream sees the node.
  channelsPerBuffer.clear();
  if (channels) channelsPerBuffer.push_back(uint32_t(channels));
  return status::kOk;
}

Status PipeWireAudioSystem::getBufferFrameSize(ObjectID device, Scope, uint32_t& out) {
  Lock lock(loop_);
  if (!deviceLocked(device)) return status::kBadObject;
  out = quantumLocked();
  return status::kOk;
}

// The graph may run any cycle from clock.min-quantum to clock.max-quantum as its clients ask
// for other latencies; a forced quantum may lie outside that range.
Status PipeWireAudioSystem::getBufferFrameSizeRange(ObjectID device, Scope, uint32_t& min,
                                                    uint32_t& max) {
  Lock lock(loop_);
  if (!deviceLocked(device)) return status::kBadObject;
  const uint32_t quantum = quantumLocked();
  uint32_t lo = parse_uint(settingLocked("clock.min-quantum"));
  uint32_t hi = parse_uint(settingLocked("clock.max-quantum"));
  if (lo == 0) lo = 32;
  if (hi == 0) hi = 2048;
  min = std::min(lo, quantum);
  max = std::max(hi, quantum);
  return status::kOk;
}

Status PipeWireAudioSystem::getNominalSampleRate(ObjectID device, double& out) {
  Lock lock(loop_);
  const Node* n = deviceLocked(device);
  if (!n) return status::kBadObject;
  out = nominalRateLocked(*n);
  return status::kOk;
}

Status PipeWireAudioSystem::setNominalSampleRate(ObjectID device, double rate) {
  Lock lock(loop_);
  if (!deviceLocked(device)) return status::kBadObject;
  if (!(rate >= 1000 && rate <= 768000) || rate != std::floor(rate))
    return status::kIllegalOperation;
  const Metadata* settings = metadataLocked("settings");
  if (!settings || !settings->proxy) return status::kUnsupportedOperation;
  const std::string value = std::to_string(uint32_t(rate));
  // The graph clock is shared by the session's devices; see docs/pipewire.md.
  const uint32_t settingsId = settings->globalId;
  const uint32_t errorsBefore = settings->errors;
  const int res = pw_metadata_set_property(reinterpret_cast<pw_metadata*>(settings->proxy), 0,
                                           "clock.force-rate", nullptr, value.c_str());
  if (res < 0) return status::kUnspecified;
  // Confirmed only by the metadata's own event; the daemon may refuse it with an error.
  for (int i = 0; i < kSettleRoundtrips; ++i) {
    if (const Status st = roundtripLocked(); st != status::kOk) return st;
    auto it = metadata_.find(settingsId);
    if (it == metadata_.end()) return status::kNotRunning;
    if (it->second->errors != errorsBefore) return proxy_error_status(it->second->lastError);
    if (settingLocked("clock.force-rate") == value) return status::kOk;
  }
  return audio_status::kRefused;
}

Status PipeWireAudioSystem::getIsAlive(ObjectID device, uint32_t& out) {
  Lock lock(loop_);
  if (!deviceLocked(device)) return status::kBadObject;
  out = 1;
  return status::kOk;
}

Status PipeWireAudioSystem::getElementName(ObjectID device, Scope scope, uint32_t element,
                                           std::string& out) {
  Lock lock(loop_);
  const Node* n = deviceLocked(device);
  if (!n) return status::kBadObject;
  const bool has = scope == Scope::Input    ? n->isSource()
                   : scope == Scope::Output ? n->isSink()
                                            : false;
  const std::vector<std::string> positions = n->positions();
  if (!has || element == 0 || element > positions.size()) return status::kUnknownProperty;
  out = positions[element - 1];
  return status::kOk;
}

Status PipeWireAudioSystem::setVolumeScalar(ObjectID device, Scope scope, uint32_t element,
                                            float value) {
  Lock lock(loop_);
  const Node* n = deviceLocked(device);
  if (!n) return status::kBadObject;
  const bool has = scope == Scope::Input    ? n->isSource()
                   : scope == Scope::Output ? n->isSink()
                                            : false;
  if (!has || !n->proxy) return status::kUnknownProperty;
  if (!(value >= 0.f && value <= 1.f)) return status::kIllegalOperation;
  std::vector<float> vols = n->channelVolumes;
  const size_t channels = n->positions().size();
  if (vols.size() != channels) vols.assign(channels, 1.f);
  if (vols.empty() || element > vols.size()) return status::kUnknownProperty;
  // A volume scalar is a fader position; PipeWire's channel volumes are linear gains.
  // The cubic mapping is the one desktop mixers (wpctl, pavucontrol) use.
  const float gain = value * value * value;
  if (element == 0)
    std::fill(vols.begin(), vols.end(), gain);
  else
    vols[element - 1] = gain;
  uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
  spa_pod_frame f;
  spa_pod_builder_push_object(&b, &f, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props);
  spa_pod_builder_prop(&b, SPA_PROP_channelVolumes, 0);
  spa_pod_builder_array(&b, sizeof(float), SPA_TYPE_Float, uint32_t(vols.size()), vols.data());
  const spa_pod* pod = static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &f));
  if (!pod) return status::kUnspecified;
  const uint32_t errorsBefore = n->errors;
  if (pw_node_set_param(reinterpret_cast<pw_node*>(n->proxy), SPA_PARAM_Props, 0, pod) < 0)
    return status::kUnspecified;
  // Success only once the node reports the new volumes in its Props (the daemon may refuse
  // the change, or the node may keep its own value); the node may go meanwhile.
  for (int i = 0; i < kSettleRoundtrips; ++i) {
    if (const Status st = roundtripLocked(); st != status::kOk) return st;
    n = deviceLocked(device);
    if (!n) return status::kBadObject;
    if (n->errors != errorsBefore) return proxy_error_status(n->lastError);
    if (volumes_match(n->channelVolumes, vols)) return status::kOk;
  }
  return audio_status::kRefused;
}

Status PipeWireAudioSystem::addPropertyListener(ObjectID object, const PropertyAddress& address,
                                                PropertyListenerProc proc, void* clientData) {
  if (!proc) return status::kParamError;
  Lock lock(loop_);
  if (object != kSystemObject && !deviceLocked(object)) return status::kBadObject;
  for (const Listener& l : listeners_)
    if (l.object == object && l.address == address && l.proc == proc && l.clientData == clientData)
      return status::kOk;  // already there: still one call per change
  listeners_.push_back({object, address, proc, clientData});
  return status::kOk;
}

Status PipeWireAudioSystem::removePropertyListener(ObjectID object, const PropertyAddress& address,
                                                   PropertyListenerProc proc, void* clientData) {
  Lock lock(loop_);
  auto it = std::find_if(listeners_.begin(), listeners_.end(), [&](const Listener& l) {
    return l.object == object && l.address == address && l.proc == proc &&
           l.clientData == clientData;
  });
  if (it == listeners_.end()) return status::kIllegalOperation;
  listeners_.erase(it);
  return status::kOk;
}

// --- Input unit -----------------------------------------------------------------------

// A capture stream on one source node, in the manner of a HAL output unit used for input.
// The stream delivers interleaved F32 at the client format; the process callback (data
// thread) calls the input callback once per graph cycle, and render() copies that cycle's
// buffer. Nothing on the data thread allocates, locks or blocks.
class PipeWireInputUnit final : public InputUnit {
 public:
  explicit PipeWireInputUnit(PipeWireAudioSystem& sys) : sys_(sys) {}
  ~PipeWireInputUnit() override {
    stop();
    uninitialize();
  }

  Status enableIO(Scope scope, uint32_t element, bool enable) override {
    if (stream_) return unit_status::kInitialized;
    if (scope == Scope::Input && element == 1) {
      inputEnabled_ = enable;
      return status::kOk;
    }
    if (scope == Scope::Output && element == 0)
      return enable ? status::kUnsupportedOperation : status::kOk;
    return status::kParamError;
  }

  Status setCurrentDevice(ObjectID device) override {
    if (stream_) return unit_status::kInitialized;
    pw_thread_loop_lock(sys_.loop());
    const Node* n = sys_.deviceLocked(device);
    Status st = status::kOk;
    if (!n || !n->isSource() || n->positions().empty())
      st = unit_status::kInvalidPropertyValue;
    else {
      device_ = device;
      // The serial, never the name: two nodes may share a node.name.
      target_ = std::to_string(n->serial);
      deviceChannels_ = uint32_t(n->positions().size());
      devicePositions_ = n->positions();
    }
    pw_thread_loop_unlock(sys_.loop());
    return st;
  }

  Status setMaximumFramesPerSlice(uint32_t frames) override {
    if (stream_) return unit_status::kInitialized;
    if (frames == 0 || frames > 16384) return status::kParamError;
    maxFrames_ = frames;
    return status::kOk;
  }

  Status getStreamFormat(Scope scope, uint32_t element, StreamFormat& out) override {
    if (element != 1) return status::kParamError;
    if (device_ == kNoObject) return status::kNotRunning;
    if (scope == Scope::Input) {
      pw_thread_loop_lock(sys_.loop());
      const Node* n = sys_.deviceLocked(device_);
      Status st = status::kBadObject;
      if (n) {
        out = StreamFormat{sys_.nominalRateLocked(*n), uint32_t(n->positions().size()), true};
        st = status::kOk;
      }
      pw_thread_loop_unlock(sys_.loop());
      return st;
    }
    if (scope != Scope::Output) return status::kParamError;
    if (negotiatedRate_.load() != 0) {
      out = StreamFormat{double(negotiatedRate_.load()), clientChannels_, true};
      return status::kOk;
    }
    if (clientRate_ != 0) {
      out = StreamFormat{clientRate_, clientChannels_, true};
      return status::kOk;
    }
    StreamFormat device;
    const Status st = getStreamFormat(Scope::Input, 1, device);
    if (st == status::kOk) out = device;
    return st;
  }

  Status setStreamFormat(Scope scope, uint32_t element, const StreamFormat& format) override {
    if (stream_) return unit_status::kInitialized;
    if (scope != Scope::Output || element != 1) return status::kParamError;
    if (!format.interleavedFloat32) return status::kUnsupportedFormat;
    if (format.channelsPerFrame == 0 || format.channelsPerFrame > SPA_AUDIO_MAX_CHANNELS ||
        !(format.sampleRate >= 1000 && format.sampleRate <= 768000))
      return status::kUnsupportedFormat;
    clientRate_ = format.sampleRate;
    clientChannels_ = format.channelsPerFrame;
    return status::kOk;
  }

  Status setInputCallback(InputCallback callback, void* refCon) override {
    if (running_.load()) return unit_status::kCannotDoInCurrentContext;
    callback_ = callback;
    refCon_ = refCon;
    return status::kOk;
  }

  Status initialize() override {
    if (stream_) return status::kOk;
    if (!inputEnabled_ || device_ == kNoObject || !callback_) return status::kNotRunning;
    if (clientChannels_ == 0) {
      StreamFormat device;
      if (const Status st = getStreamFormat(Scope::Input, 1, device); st != status::kOk) return st;
      clientRate_ = device.sampleRate;
      clientChannels_ = device.channelsPerFrame;
    }
    pw_thread_loop_lock(sys_.loop());
    const Node* n = sys_.deviceLocked(device_);
    if (!n) {
      pw_thread_loop_unlock(sys_.loop());
      return status::kBadObject;
    }
    const uint32_t rate = uint32_t(clientRate_ + 0.5);
    // Ask for the graph's present cycle, not the largest one the caller can take: a larger
    // request would lengthen every other client's latency.
    const uint32_t cycle = std::min(sys_.quantumLocked(), maxFrames_);
    const std::string latency = std::to_string(cycle) + "/" + std::to_string(rate);
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE,
        "Production", PW_KEY_NODE_NAME, "tiralo-input", PW_KEY_TARGET_OBJECT, target_.c_str(),
        PW_KEY_NODE_LATENCY, latency.c_str(),
        // Capture exactly this device: never follow the default elsewhere when it goes.
        PW_KEY_NODE_DONT_RECONNECT, "true", PW_KEY_STREAM_DONT_REMIX, "true", nullptr);
    stream_ = pw_stream_new(sys_.core(), "tiralo-input", props);
    if (!stream_) {
      pw_thread_loop_unlock(sys_.loop());
      return status::kUnspecified;
    }
    static const pw_stream_events events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.param_changed = on_param_changed;
      e.process = on_process;
      return e;
    }();
    pw_stream_add_listener(stream_, &listener_, &events, this);
    pw_thread_loop_unlock(sys_.loop());
    return status::kOk;
  }

  Status uninitialize() override {
    if (!stream_) return status::kOk;
    stop();
    pw_thread_loop_lock(sys_.loop());
    spa_hook_remove(&listener_);
    pw_stream_destroy(stream_);
    stream_ = nullptr;
    pw_thread_loop_unlock(sys_.loop());
    negotiatedRate_.store(0);
    return status::kOk;
  }

  Status start() override {
    if (!stream_) return unit_status::kUninitialized;
    if (running_.load()) return status::kOk;
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = uint32_t(clientRate_ + 0.5);
    info.channels = clientChannels_;
    for (uint32_t c = 0; c < clientChannels_; ++c)
      info.position[c] = c < devicePositions_.size() ? position_id(devicePositions_[c])
                                                     : SPA_AUDIO_CHANNEL_AUX0 + c;
    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
    sampleTime_ = 0;
    running_.store(true);
    pw_thread_loop_lock(sys_.loop());
    const int res =
        pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY,
                          pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                          PW_STREAM_FLAG_RT_PROCESS),
                          params, 1);
    pw_thread_loop_unlock(sys_.loop());
    if (res < 0) {
      running_.store(false);
      return status::kUnspecified;
    }
    return status::kOk;
  }

  Status stop() override {
    if (!running_.exchange(false)) return status::kOk;
    // A callback that already began finishes; none begins after this.
    while (inCallback_.load() != 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    pw_thread_loop_lock(sys_.loop());
    if (stream_) pw_stream_disconnect(stream_);
    pw_thread_loop_unlock(sys_.loop());
    return status::kOk;
  }

  Status render(const RenderCycle& cycle, uint32_t frames, float* data, uint32_t capacityBytes,
                uint32_t& bytesRendered) override {
    if (cycle.backend != this || !current_) return unit_status::kCannotDoInCurrentContext;
    if (frames > currentFrames_) return unit_status::kTooManyFramesToProcess;
    if (!data) return status::kParamError;
    const uint64_t bytes = uint64_t(frames) * clientChannels_ * sizeof(float);
    if (bytes > capacityBytes) return status::kParamError;
    std::memcpy(data, current_, bytes);
    bytesRendered = uint32_t(bytes);
    return status::kOk;
  }

 private:
  static uint32_t position_id(const std::string& name) {
    for (const spa_type_info* t = spa_type_audio_channel; t->name; ++t) {
      const char* s = std::strrchr(t->name, ':');
      if (s && name == s + 1) return t->type;
    }
    return SPA_AUDIO_CHANNEL_UNKNOWN;
  }

  static void on_param_changed(void* data, uint32_t id, const spa_pod* param) {
    auto* self = static_cast<PipeWireInputUnit*>(data);
    if (id != SPA_PARAM_Format || !param) return;
    spa_audio_info_raw info{};
    if (spa_format_audio_raw_parse(param, &info) >= 0) self->negotiatedRate_.store(info.rate);
  }

  // Data thread.
  static void on_process(void* data) {
    auto* self = static_cast<PipeWireInputUnit*>(data);
    self->inCallback_.fetch_add(1);
    if (self->running_.load()) self->process();
    self->inCallback_.fetch_sub(1);
  }

  void process() {
    pw_buffer* b = pw_stream_dequeue_buffer(stream_);
    if (!b) return;
    spa_data& d = b->buffer->datas[0];
    const uint32_t stride = clientChannels_ * sizeof(float);
    if (d.data && d.chunk && stride) {
      const uint32_t offset = std::min(d.chunk->offset, d.maxsize);
      const uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
      const uint32_t frames = size / stride;
      if (frames) {
        current_ = static_cast<const uint8_t*>(d.data) + offset;
        currentFrames_ = frames;
        RenderCycle cycle;
        cycle.backend = this;
        cycle.sampleTime = sampleTime_;
        cycle.bus = 1;
        callback_(refCon_, cycle, frames);
        current_ = nullptr;
        currentFrames_ = 0;
        sampleTime_ += frames;
      }
    }
    pw_stream_queue_buffer(stream_, b);
  }

  PipeWireAudioSystem& sys_;
  bool inputEnabled_ = false;
  ObjectID device_ = kNoObject;
  std::string target_;
  uint32_t deviceChannels_ = 0;
  std::vector<std::string> devicePositions_;
  uint32_t maxFrames_ = 1024;
  double clientRate_ = 0;
  uint32_t clientChannels_ = 0;
  InputCallback callback_ = nullptr;
  void* refCon_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};
  std::atomic<bool> running_{false};
  std::atomic<int> inCallback_{0};
  std::atomic<uint32_t> negotiatedRate_{0};
  // Data thread only.
  const void* current_ = nullptr;
  uint32_t currentFrames_ = 0;
  uint64_t sampleTime_ = 0;
};

Status PipeWireAudioSystem::newInputUnit(std::unique_ptr<InputUnit>& out) {
  out = std::make_unique<PipeWireInputUnit>(*this);
  return status::kOk;
}

}  // namespace

std::unique_ptr<AudioSystem> pipewire_audio_system_connect(std::string& error) {
  auto sys = std::make_unique<PipeWireAudioSystem>();
  if (!sys->connect(error, false)) return nullptr;
  return sys;
}

std::unique_ptr<AudioSystem> pipewire_audio_system_keep_connecting(std::string& error) {
  auto sys = std::make_unique<PipeWireAudioSystem>();
  if (!sys->connect(error, true)) return nullptr;
  return sys;
}

}  // namespace tiralo::audio
