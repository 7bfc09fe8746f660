/*
 * Mirrors one daemon's graph into tables and tells property listeners what changed. Static event
 * tables forward registry and core events to the system, and node and metadata events to the bound
 * Node or Metadata. connect starts the loop thread, opens the core and runs up to three round
 * trips so that the initial graph is in. Each event handler updates nodes_ or metadata_ and calls
 * publishChanges, which rebuilds a Published snapshot and fires the differences from the last one.
 * A lost daemon drops the whole graph; with keepTrying, a 250 ms timer reopens the core and
 * announces the device list once the first sync is answered.
 */
#include "platform/audio/pipewire/PipeWireGraph.h"

#include <spa/param/audio/format-utils.h>
#include <spa/param/props.h>
#include <spa/pod/iter.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace tiralo::audio::pw {

namespace {

// --- PipeWire event tables ------------------------------------------------------------

void registry_global(void* data, uint32_t id, uint32_t, const char* type, uint32_t,
                     const spa_dict* props) {
  // The registry listener's data is the system itself, as registered in openCoreLocked.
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
  // Node events carry the Node, which reaches its system through sys.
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

}  // namespace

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
  // Holding the lock keeps the running loop thread from handling events while the timer and core
  // are still being set up.
  Lock lock(loop_);
  if (keepTrying) {
    // The timer first fires after 250 ms and then every 250 ms; onReconnectTimer returns at once
    // while connected_ is true.
    reconnectTimer_ = pw_loop_add_timer(
        pw_thread_loop_get_loop(loop_),
        [](void* data, uint64_t) { static_cast<PipeWireAudioSystem*>(data)->onReconnectTimer(); },
        this);
    if (reconnectTimer_) {
      timespec first{0, 250000000}, every{0, 250000000};
      pw_loop_update_timer(pw_thread_loop_get_loop(loop_), reconnectTimer_, &first, &every, false);
    }
  }
  // With keepTrying, a failed first open still counts as success as long as the timer exists,
  // because the timer will keep retrying.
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
  // With no listener registered yet, this only records published_ as the base for later
  // comparisons.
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
  lastDoneSeq_ = -1;  // a new connection counts its sequence numbers afresh
  reconnectSeq_ = -1;
  pw_core_add_listener(core_, &coreListener_, &kCoreEvents, this);
  registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
  pw_registry_add_listener(registry_, &registryListener_, &kRegistryEvents, this);
  return true;
}

// Tears down the registry first, while its core still exists; each pointer is nulled, so a second
// call does nothing but clear connected_.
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

// Releases every proxy and empties both tables without publishing; each caller announces the
// change itself.
void PipeWireAudioSystem::dropGraphLocked() {
  for (auto& [id, n] : nodes_) destroyNode(n.get());
  nodes_.clear();
  for (auto& [id, m] : metadata_) destroyMetadata(m.get());
  metadata_.clear();
}

// Loop thread, every 250 ms while reconnecting is asked for: a lost connection is closed
// here (not inside its own error event) and a new one opened once a daemon answers. The
// graph then arrives object by object, each announced as usual. A socket that takes the
// connection is not yet a daemon that answers (one shutting down still takes them for a
// moment), so the device list is announced afresh only at the answer to a first sync.
void PipeWireAudioSystem::onReconnectTimer() {
  // onCoreError only clears connected_ and leaves core_ open, so the dead core is closed here
  // before a new one is opened.
  if (connected_) return;
  closeCoreLocked();
  std::string error;
  // When no daemon takes the connection, connected_ stays false and the next tick tries again.
  if (!openCoreLocked(error)) return;
  reconnectSeq_ = pw_core_sync(core_, PW_ID_CORE, 0);
  // A sync that cannot even be sent gives no answer to wait for, so the device list is announced
  // at once.
  if (reconnectSeq_ < 0) publishChanges(true);
}

// The timer goes first so no reconnection can start during teardown; the lock is released before
// stopping the loop thread.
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
  // The context is destroyed only after the thread has stopped, and before the loop it was created
  // on.
  if (context_) pw_context_destroy(context_);
  if (loop_) pw_thread_loop_destroy(loop_);
}

// Sends a sync and waits on the loop's condition until onCoreDone raises lastDoneSeq_ to that
// sequence. For example, with a sync numbered 7 and lastDoneSeq_ at 5, it waits until a done for 7
// arrives. onCoreError also signals, so a lost connection ends the wait with kNotRunning.
Status PipeWireAudioSystem::roundtripLocked() {
  if (!connected_) return status::kNotRunning;
  // Waiting on the loop thread itself would never end; a listener gets no round trip.
  if (pw_thread_loop_in_thread(loop_)) return status::kOk;
  const int seq = pw_core_sync(core_, PW_ID_CORE, 0);
  if (seq < 0) return status::kNotRunning;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(kRoundtripTimeoutSec);
  // Waiters share lastDoneSeq_: a caller waiting for 9 is woken when 7 is answered, sees 7 < 9,
  // and waits again.
  while (lastDoneSeq_ < seq && connected_) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::seconds(0)) return audio_status::kTimedOut;
    // The extra millisecond rounds up, so 0.4 ms left becomes a 1 ms wait instead of a 0 ms wait
    // that would spin.
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
    timespec abstime;
    pw_thread_loop_get_time(loop_, &abstime, ms * SPA_NSEC_PER_MSEC);
    (void)pw_thread_loop_timed_wait_full(loop_, &abstime);  // woken early: look again
  }
  return connected_ ? status::kOk : status::kNotRunning;
}

void PipeWireAudioSystem::onCoreDone(uint32_t id, int seq) {
  // Only the core's done events count, and lastDoneSeq_ only ever grows.
  if (id == PW_ID_CORE && seq > lastDoneSeq_) {
    lastDoneSeq_ = seq;
    pw_thread_loop_signal(loop_, false);
  }
  // A done at or past the reconnection sync means the new daemon has answered, so the device list
  // is announced even if it looks unchanged.
  if (id == PW_ID_CORE && reconnectSeq_ >= 0 && seq >= reconnectSeq_) {
    reconnectSeq_ = -1;
    publishChanges(true);
  }
}

void PipeWireAudioSystem::onCoreError(uint32_t id, int res, const char*) {
  // Errors for node or metadata proxies are counted on the matching object; the signal wakes any
  // waiting round trip so it can look for them.
  if (id != PW_ID_CORE) {
    // An error for one of our proxies: the call that caused it looks for it.
    for (auto& [gid, n] : nodes_)
      if (n->proxy && pw_proxy_get_id(n->proxy) == id) ++n->errors, n->lastError = res;
    for (auto& [gid, m] : metadata_)
      if (m->proxy && pw_proxy_get_id(m->proxy) == id) ++m->errors, m->lastError = res;
    pw_thread_loop_signal(loop_, false);
    return;
  }
  // Core errors other than a broken pipe leave the connection as it is.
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
    // Nodes without a media class, or with a class outside "Audio/", are ignored; the unique_ptr
    // discards each node rejected below.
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
    // After this, Props and Format arrive through onNodeParam, both now and whenever they change.
    pw_node_subscribe_params(reinterpret_cast<pw_node*>(n->proxy), ids, 2);
    nodes_[id] = std::move(n);
    // The new node has no info yet, so it does not appear in the published device list until
    // onNodeInfo sets infoSeen.
    publishChanges();
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
    const char* name = props ? spa_dict_lookup(props, PW_KEY_METADATA_NAME) : nullptr;
    // Only the "default" and "settings" metadata objects are tracked.
    if (!name || (std::strcmp(name, "default") != 0 && std::strcmp(name, "settings") != 0)) return;
    auto m = std::make_unique<Metadata>();
    m->sys = this;
    m->globalId = id;
    m->name = name;
    m->proxy = static_cast<pw_proxy*>(
        pw_registry_bind(registry_, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
    if (!m->proxy) return;
    pw_proxy_add_object_listener(m->proxy, &m->metadataListener, &kMetadataEvents, m.get());
    // No publish here; the values arrive through property events, which publish.
    metadata_[id] = std::move(m);
  }
}

// Releases only the proxy and its hook; the caller erases the Node from its map. A second call
// does nothing.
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
  // From its first info event on, the node counts as a device; each field is replaced only when
  // its change bit is set.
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
    // A format that does not parse leaves the previous rate and positions in place.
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
        // At most SPA_AUDIO_MAX_CHANNELS values are copied, and channelVolumes then holds exactly
        // the copied count.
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
    // Other params change nothing that is published.
    return;
  }
  publishChanges();
}

void PipeWireAudioSystem::onMetadataProperty(Metadata& m, uint32_t subject, const char* key,
                                             const char* value) {
  // Only subject 0 entries are kept. A null key clears the whole table, and a null value removes
  // that one key.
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
  // kNoObject and kSystemObject never name a device; otherwise the nodes are searched by serial,
  // skipping nodes that have had no info yet.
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

const Settings& PipeWireAudioSystem::settingsLocked() const {
  // The static empty table keeps the returned reference valid when no "settings" metadata exists.
  static const Settings kNone;
  const Metadata* m = metadataLocked("settings");
  return m ? m->values : kNone;
}

double PipeWireAudioSystem::nominalRateLocked(const Node& n) const {
  return nominal_rate(settingsLocked(), n.state == PW_NODE_STATE_RUNNING, n.formatRate);
}

uint32_t PipeWireAudioSystem::quantumLocked() const { return quantum(settingsLocked()); }

ObjectID PipeWireAudioSystem::defaultLocked(const char* key, bool source) const {
  const Metadata* m = metadataLocked("default");
  if (!m) return kNoObject;
  auto it = m->values.find(key);
  if (it == m->values.end()) return kNoObject;
  // The metadata value is parsed into a node name, then matched against a node of the right
  // direction; a Duplex node matches both. If names collide, the first match in global-id order
  // wins.
  const std::string name = parse_default_name(it->second);
  for (const auto& [gid, n] : nodes_)
    if (n->infoSeen && n->name == name && (source ? n->isSource() : n->isSink())) return n->serial;
  return kNoObject;
}

std::vector<ObjectID> PipeWireAudioSystem::deviceIdsLocked() const {
  std::vector<ObjectID> ids;
  for (const auto& [gid, n] : nodes_)
    if (n->infoSeen) ids.push_back(n->serial);
  // nodes_ is ordered by global id, not serial, so the IDs are sorted to keep device-list
  // comparisons independent of that order.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// --- Change notification --------------------------------------------------------------

void PipeWireAudioSystem::fire(const Change& change) {
  // A copy: a listener may add or remove listeners. One removed meanwhile is skipped.
  const std::vector<Listener> snapshot = listeners_;
  for (const Listener& l : snapshot) {
    if (!listener_hears(l, change)) continue;
    // Checks the live list, so a listener removed by an earlier call in this pass is not called.
    if (std::find(listeners_.begin(), listeners_.end(), l) == listeners_.end()) continue;
    l.proc(change.object, 1, &change.address, l.clientData);
  }
}

void PipeWireAudioSystem::publishChanges(bool forceDevices) {
  // Builds the snapshot from the tables; a node counts only once its info is seen, and a Duplex
  // node gets both input and output positions.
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
  // published_ is updated even with no listeners, so the next comparison starts from the current
  // state.
  if (listeners_.empty()) return;
  for (const Change& c : changes_between(before, published_, forceDevices)) fire(c);
}

}  // namespace tiralo::audio::pw
