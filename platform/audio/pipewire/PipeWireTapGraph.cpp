/*
 * Mirrors the audio graph on a thread loop and keeps the links that feed each tap's capture node.
 * connect() starts the loop, listens to the core and registry and waits through three roundtrips,
 * after which registry events fill the client, node, port, link and metadata maps. Each change
 * calls scheduleUpdate(), so update() runs on the loop thread, relinks every tap from its plan and
 * publishes a snapshot, notifying listeners of what changed. The Locked methods need the loop lock
 * or the loop thread.
 */
#include "platform/audio/pipewire/PipeWireTapGraph.h"

#include <spa/param/audio/format-utils.h>
#include <spa/param/props.h>
#include <spa/pod/iter.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/audio/pipewire/PipeWireGraph.h"  // kRoundtripTimeoutSec

namespace tiralo::audio::pw {

namespace {

uint32_t dict_uint(const spa_dict* props, const char* key) {
  // 0 when the dictionary or key is missing, or the value is not a whole decimal number.
  const char* v = props ? spa_dict_lookup(props, key) : nullptr;
  return v ? parse_uint(v) : 0;
}

std::string dict_str(const spa_dict* props, const char* key) {
  const char* v = props ? spa_dict_lookup(props, key) : nullptr;
  return v ? v : "";
}

// An object serial as our object ID: 0 and 1 mean "none" and "system", and IDs are 32-bit.
ObjectID serial_of(const spa_dict* props) {
  // A missing or non-numeric serial parses as 0; serials up to kSystemObject and from 0x70000000
  // upward also map to 0, which callers treat as unusable.
  const char* v = props ? spa_dict_lookup(props, PW_KEY_OBJECT_SERIAL) : nullptr;
  const unsigned long long s = v ? std::strtoull(v, nullptr, 10) : 0;
  return s <= kSystemObject || s >= 0x70000000ull ? 0 : ObjectID(s);
}

// The event tables are static and shared; the data pointer given with each listener routes each
// call to its TapGraph, or to a graph object that reaches it through g.
const pw_registry_events kRegistryEvents = [] {
  pw_registry_events e{};
  e.version = PW_VERSION_REGISTRY_EVENTS;
  e.global = [](void* data, uint32_t id, uint32_t permissions, const char* type, uint32_t,
                const spa_dict* props) {
    static_cast<TapGraph*>(data)->onGlobal(id, permissions, type, props);
  };
  e.global_remove = [](void* data, uint32_t id) {
    static_cast<TapGraph*>(data)->onGlobalRemove(id);
  };
  return e;
}();

const pw_core_events kCoreEvents = [] {
  pw_core_events e{};
  e.version = PW_VERSION_CORE_EVENTS;
  e.info = [](void* data, const pw_core_info* info) {
    static_cast<TapGraph*>(data)->onCoreInfo(info);
  };
  e.done = [](void* data, uint32_t id, int seq) {
    static_cast<TapGraph*>(data)->onCoreDone(id, seq);
  };
  // Only the object id and result code go on; the message is dropped.
  e.error = [](void* data, uint32_t id, int, int res, const char*) {
    static_cast<TapGraph*>(data)->onCoreError(id, res);
  };
  return e;
}();

const pw_client_events kClientEvents = [] {
  pw_client_events e{};
  e.version = PW_VERSION_CLIENT_EVENTS;
  e.info = [](void* data, const pw_client_info* info) {
    GClient* c = static_cast<GClient*>(data);
    c->g->onClientInfo(*c, info);
  };
  return e;
}();

const pw_node_events kNodeEvents = [] {
  pw_node_events e{};
  e.version = PW_VERSION_NODE_EVENTS;
  e.info = [](void* data, const pw_node_info* info) {
    GNode* n = static_cast<GNode*>(data);
    n->g->onNodeInfo(*n, info);
  };
  e.param = [](void* data, int, uint32_t id, uint32_t, uint32_t, const spa_pod* param) {
    GNode* n = static_cast<GNode*>(data);
    n->g->onNodeParam(*n, id, param);
  };
  return e;
}();

const pw_metadata_events kMetadataEvents = [] {
  pw_metadata_events e{};
  e.version = PW_VERSION_METADATA_EVENTS;
  e.property = [](void* data, uint32_t subject, const char* key, const char*,
                  const char* value) -> int {
    GMetadata* m = static_cast<GMetadata*>(data);
    m->g->onMetadataProperty(*m, subject, key, value);
    return 0;
  };
  return e;
}();

// Removal or an error marks our link gone and schedules an update, where relink() drops it and, if
// its output port still exists, records it as refused.
const pw_proxy_events kOwnLinkEvents = [] {
  pw_proxy_events e{};
  e.version = PW_VERSION_PROXY_EVENTS;
  e.removed = [](void* data) {
    OwnLink* l = static_cast<OwnLink*>(data);
    l->gone = true;
    l->g->scheduleUpdate();
  };
  e.error = [](void* data, int, int, const char*) {
    OwnLink* l = static_cast<OwnLink*>(data);
    l->gone = true;
    l->g->scheduleUpdate();
  };
  return e;
}();

// Tracks whether the link is active for tapSettledLocked(); an error state marks it gone but
// schedules no update itself.
const pw_link_events kOwnLinkInfo = [] {
  pw_link_events e{};
  e.version = PW_VERSION_LINK_EVENTS;
  e.info = [](void* data, const pw_link_info* info) {
    OwnLink* l = static_cast<OwnLink*>(data);
    if (info->change_mask & PW_LINK_CHANGE_MASK_STATE) {
      l->active = info->state == PW_LINK_STATE_ACTIVE;
      if (info->state == PW_LINK_STATE_ERROR) l->gone = true;
    }
  };
  return e;
}();

// Removes the hook before destroying so no event reaches the owner afterwards, and nulls the
// pointer so a second call does nothing.
void destroy_proxy(pw_proxy*& proxy, spa_hook& listener) {
  if (!proxy) return;
  spa_hook_remove(&listener);
  pw_proxy_destroy(proxy);
  proxy = nullptr;
}

}  // namespace

OwnLink::~OwnLink() {
  if (!proxy) return;
  // The link-info hook is removed here because destroy_proxy() removes only the proxy hook.
  spa_hook_remove(&linkListener);
  destroy_proxy(proxy, listener);
}

// --- Connection -----------------------------------------------------------------------

bool TapGraph::connect(std::string& error) {
  // On any early failure the objects already made stay in their fields, and the destructor checks
  // each one.
  pw_init(nullptr, nullptr);
  loop = pw_thread_loop_new("tiralo-pw-taps", nullptr);
  if (!loop) {
    error = "Cannot create the PipeWire thread loop";
    return false;
  }
  context = pw_context_new(pw_thread_loop_get_loop(loop), nullptr, 0);
  if (!context) {
    error = "Cannot create a PipeWire context";
    return false;
  }
  if (pw_thread_loop_start(loop) < 0) {
    error = "Cannot start the PipeWire thread loop";
    return false;
  }
  // The rest of set-up runs under the lock because the loop thread is already running and may
  // deliver events.
  pw_thread_loop_lock(loop);
  pw_loop* l = pw_thread_loop_get_loop(loop);
  updateEvent = pw_loop_add_event(
      l, [](void* data, uint64_t) { static_cast<TapGraph*>(data)->update(); }, this);
  // The graph rate reaches us on the data thread; the notification thread looks for it.
  rateTimer = pw_loop_add_timer(
      l,
      [](void* data, uint64_t) {
        TapGraph* g = static_cast<TapGraph*>(data);
        // Publishes on the first tap whose rate differs from the published one; publish()
        // recomputes every tap's rate, so one call covers all.
        for (const auto& [id, t] : g->taps) {
          auto it = g->published.tapRates.find(id);
          if (it == g->published.tapRates.end() || it->second != g->tapRateLocked(*t)) {
            g->publish();
            return;
          }
        }
      },
      this);
  // 50 ms, both as the first expiry and as the interval.
  timespec every{0, 50 * 1000 * 1000};
  pw_loop_update_timer(l, rateTimer, &every, &every, false);
  core = pw_context_connect(context, nullptr, 0);
  if (!core) {
    error = std::string("Cannot connect to PipeWire: ") + std::strerror(errno);
    pw_thread_loop_unlock(loop);
    return false;
  }
  // Set before the roundtrips because roundtripLocked() refuses to wait without it.
  connected = true;
  pw_core_add_listener(core, &coreListener, &kCoreEvents, this);
  registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
  pw_registry_add_listener(registry, &registryListener, &kRegistryEvents, this);
  // Globals, then the bound objects' info and params.
  bool ok = true;
  // Any failed roundtrip ends the loop; on success update() runs directly so taps and the snapshot
  // are current when connect() returns.
  for (int i = 0; i < 3 && ok; ++i) ok = roundtripLocked() == status::kOk;
  if (!ok) error = "PipeWire did not answer during set-up";
  if (ok) update();
  pw_thread_loop_unlock(loop);
  return ok;
}

TapGraph::~TapGraph() {
  // Nothing exists without a loop. Otherwise teardown runs under the lock, taps first, then
  // proxies, loop sources, registry and core, and the context is destroyed only after the loop
  // thread has stopped.
  if (!loop) return;
  pw_thread_loop_lock(loop);
  taps.clear();  // capture nodes and our links
  for (auto& [id, c] : clients) destroy_proxy(c->proxy, c->listener);
  for (auto& [id, n] : nodes) destroy_proxy(n->proxy, n->listener);
  for (auto& [id, m] : metadata) destroy_proxy(m->proxy, m->listener);
  pw_loop* l = pw_thread_loop_get_loop(loop);
  if (updateEvent) pw_loop_destroy_source(l, updateEvent);
  if (rateTimer) pw_loop_destroy_source(l, rateTimer);
  if (registry) {
    spa_hook_remove(&registryListener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
  }
  if (core) {
    spa_hook_remove(&coreListener);
    pw_core_disconnect(core);
  }
  pw_thread_loop_unlock(loop);
  pw_thread_loop_stop(loop);
  if (context) pw_context_destroy(context);
  pw_thread_loop_destroy(loop);
}

Status TapGraph::roundtripLocked() {
  if (!connected || !core) return status::kNotRunning;
  // On the loop thread a wait could never see the done event it waits for, so it returns at once
  // without syncing.
  if (pw_thread_loop_in_thread(loop)) return status::kOk;
  const int seq = pw_core_sync(core, PW_ID_CORE, 0);
  if (seq < 0) return status::kNotRunning;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(kRoundtripTimeoutSec);
  // Each wake re-checks both the sequence and the connection, since onCoreDone and onCoreError
  // both signal. The extra millisecond keeps the last wait from ending just short of the deadline:
  // with 2.4 s left the wait asks for 2401 ms.
  while (lastDoneSeq < seq && connected) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::seconds(0)) return audio_status::kTimedOut;
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
    timespec abstime;
    pw_thread_loop_get_time(loop, &abstime, ms * SPA_NSEC_PER_MSEC);
    (void)pw_thread_loop_timed_wait_full(loop, &abstime);
  }
  return connected ? status::kOk : status::kNotRunning;
}

void TapGraph::onCoreInfo(const pw_core_info* info) {
  if (info && info->version) version = info->version;
}

void TapGraph::onCoreDone(uint32_t id, int seq) {
  // Only a newer sequence for the core counts, so an old reply never moves lastDoneSeq back.
  if (id == PW_ID_CORE && seq > lastDoneSeq) {
    lastDoneSeq = seq;
    pw_thread_loop_signal(loop, false);
  }
}

void TapGraph::onCoreError(uint32_t id, int res) {
  // Other errors, and errors on other objects, are not handled here.
  if (id == PW_ID_CORE && res == -EPIPE) {
    // The daemon went away; taps stay as objects but hear nothing more.
    connected = false;
    pw_thread_loop_signal(loop, false);
  }
}

void TapGraph::scheduleUpdate() {
  // Does nothing until connect() has created the event.
  if (updateEvent) pw_loop_signal_event(pw_thread_loop_get_loop(loop), updateEvent);
}

// --- Graph objects --------------------------------------------------------------------

void TapGraph::onGlobal(uint32_t id, uint32_t, const char* type, const spa_dict* props) {
  if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
    auto c = std::make_unique<GClient>();
    c->g = this;
    c->id = id;
    c->serial = serial_of(props);
    // A client without a usable serial is not kept, nor is one whose bind fails; neither schedules
    // an update.
    if (c->serial == 0) return;
    // application.process.id is among the client's info properties, not its global ones.
    c->proxy = static_cast<pw_proxy*>(
        pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT, 0));
    if (!c->proxy) return;
    pw_proxy_add_object_listener(c->proxy, &c->listener, &kClientEvents, c.get());
    clients[id] = std::move(c);
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
    const std::string cls = dict_str(props, PW_KEY_MEDIA_CLASS);
    auto n = std::make_unique<GNode>();
    n->g = this;
    n->id = id;
    n->mediaClass = cls;
    n->serial = serial_of(props);
    n->name = dict_str(props, PW_KEY_NODE_NAME);
    n->description = dict_str(props, PW_KEY_NODE_DESCRIPTION);
    n->client = dict_uint(props, PW_KEY_CLIENT_ID);
    // Other nodes (our capture nodes among them) are kept by name only.
    if (n->isSink() || n->isOutputStream()) {
      n->proxy = static_cast<pw_proxy*>(
          pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
      if (n->proxy) {
        pw_proxy_add_object_listener(n->proxy, &n->listener, &kNodeEvents, n.get());
        // Only sinks subscribe to Props and Format, which feed their channel positions; output
        // streams are bound just for their info, such as state, client and process id.
        if (n->isSink()) {
          uint32_t ids[] = {SPA_PARAM_Props, SPA_PARAM_Format};
          pw_node_subscribe_params(reinterpret_cast<pw_node*>(n->proxy), ids, 2);
        }
      }
    }
    nodes[id] = std::move(n);
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
    // Ports and links are kept by value from their global properties alone, with 0 for any missing
    // id.
    GPort p;
    p.id = id;
    p.node = dict_uint(props, PW_KEY_NODE_ID);
    p.output = dict_str(props, PW_KEY_PORT_DIRECTION) == "out";
    p.monitor = dict_str(props, PW_KEY_PORT_MONITOR) == "true";
    p.index = dict_uint(props, PW_KEY_PORT_ID);
    p.name = dict_str(props, PW_KEY_PORT_NAME);
    p.channel = dict_str(props, PW_KEY_AUDIO_CHANNEL);
    ports[id] = p;
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
    GLink l;
    l.id = id;
    l.outNode = dict_uint(props, PW_KEY_LINK_OUTPUT_NODE);
    l.outPort = dict_uint(props, PW_KEY_LINK_OUTPUT_PORT);
    l.inNode = dict_uint(props, PW_KEY_LINK_INPUT_NODE);
    l.inPort = dict_uint(props, PW_KEY_LINK_INPUT_PORT);
    links[id] = l;
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
    const std::string name = dict_str(props, PW_KEY_METADATA_NAME);
    // Other metadata objects are ignored and schedule no update.
    if (name != "default" && name != "settings") return;
    auto m = std::make_unique<GMetadata>();
    m->g = this;
    m->name = name;
    m->proxy = static_cast<pw_proxy*>(
        pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
    if (!m->proxy) return;
    pw_proxy_add_object_listener(m->proxy, &m->listener, &kMetadataEvents, m.get());
    metadata[id] = std::move(m);
  } else {
    return;
  }
  scheduleUpdate();
}

void TapGraph::onGlobalRemove(uint32_t id) {
  // Clients, nodes and metadata are looked up first; links are tried only when no port had this
  // id, and an id found nowhere schedules no update.
  if (auto it = clients.find(id); it != clients.end()) {
    destroy_proxy(it->second->proxy, it->second->listener);
    clients.erase(it);
  } else if (auto nt = nodes.find(id); nt != nodes.end()) {
    destroy_proxy(nt->second->proxy, nt->second->listener);
    nodes.erase(nt);
  } else if (auto mt = metadata.find(id); mt != metadata.end()) {
    destroy_proxy(mt->second->proxy, mt->second->listener);
    metadata.erase(mt);
  } else if (!ports.erase(id) && !links.erase(id)) {
    return;
  }
  scheduleUpdate();
}

void TapGraph::onClientInfo(GClient& c, const pw_client_info* info) {
  if ((info->change_mask & PW_CLIENT_CHANGE_MASK_PROPS) && info->props) {
    c.pid = int32_t(dict_uint(info->props, PW_KEY_APP_PROCESS_ID));
  }
  // Set even when no properties came, leaving pid 0, which processLocked() and processesLocked()
  // then skip.
  c.infoSeen = true;
  scheduleUpdate();
}

void TapGraph::onNodeInfo(GNode& n, const pw_node_info* info) {
  n.infoSeen = true;
  if (info->change_mask & PW_NODE_CHANGE_MASK_STATE) n.state = info->state;
  if ((info->change_mask & PW_NODE_CHANGE_MASK_PROPS) && info->props) {
    const spa_dict* p = info->props;
    if (const char* v = spa_dict_lookup(p, PW_KEY_NODE_DESCRIPTION)) n.description = v;
    if (const char* v = spa_dict_lookup(p, PW_KEY_AUDIO_CHANNELS)) n.propChannels = parse_uint(v);
    if (const char* v = spa_dict_lookup(p, SPA_KEY_AUDIO_POSITION))
      n.propPositions = parse_position_list(v);
    // Reset on every properties update, so a process id dropped from them becomes 0; the client id
    // only ever changes to a non-zero value.
    n.pid = int32_t(dict_uint(p, PW_KEY_APP_PROCESS_ID));
    if (const uint32_t c = dict_uint(p, PW_KEY_CLIENT_ID)) n.client = c;
  }
  scheduleUpdate();
}

void TapGraph::onNodeParam(GNode& n, uint32_t id, const spa_pod* param) {
  if (!param) return;
  if (id == SPA_PARAM_Format) {
    spa_audio_info_raw info{};
    if (spa_format_audio_raw_parse(param, &info) < 0) return;
    // Rebuilt from each negotiated format, capped at SPA_AUDIO_MAX_CHANNELS entries.
    n.formatPositions.clear();
    for (uint32_t c = 0; c < info.channels && c < SPA_AUDIO_MAX_CHANNELS; ++c)
      n.formatPositions.push_back(channel_name(info.position[c]));
  } else if (id == SPA_PARAM_Props && spa_pod_is_object_type(param, SPA_TYPE_OBJECT_Props)) {
    const spa_pod_object* obj = reinterpret_cast<const spa_pod_object*>(param);
    const spa_pod_prop* prop;
    SPA_POD_OBJECT_FOREACH(obj, prop) {
      if (prop->key != SPA_PROP_channelMap) continue;
      uint32_t map[SPA_AUDIO_MAX_CHANNELS];
      const uint32_t count =
          spa_pod_copy_array(&prop->value, SPA_TYPE_Id, map, SPA_AUDIO_MAX_CHANNELS);
      // Each channelMap property replaces the list, copying at most SPA_AUDIO_MAX_CHANNELS ids.
      n.mapPositions.clear();
      for (uint32_t c = 0; c < count; ++c) n.mapPositions.push_back(channel_name(map[c]));
    }
  } else {
    return;
  }
  scheduleUpdate();
}

void TapGraph::onMetadataProperty(GMetadata& m, uint32_t subject, const char* key,
                                  const char* value) {
  // Only subject 0 is kept: a null key clears all values and a null value removes one key.
  if (subject != 0) return;
  if (!key)
    m.values.clear();
  else if (!value)
    m.values.erase(key);
  else
    m.values[key] = value;
  scheduleUpdate();
}

// --- Reads (locked) -------------------------------------------------------------------

const GClient* TapGraph::processLocked(ObjectID id) const {
  if (id == kNoObject) return nullptr;
  // A client counts as a process only once its info arrived with a positive process id.
  for (const auto& [gid, c] : clients)
    if (c->serial == id && c->infoSeen && c->pid > 0) return c.get();
  return nullptr;
}

const GNode* TapGraph::sinkLocked(ObjectID id) const {
  if (id == kNoObject) return nullptr;
  for (const auto& [gid, n] : nodes)
    if (n->serial == id && n->isSink() && n->infoSeen) return n.get();
  return nullptr;
}

const GNode* TapGraph::sinkByNameLocked(const std::string& name) const {
  for (const auto& [gid, n] : nodes)
    if (n->name == name && n->isSink() && n->infoSeen) return n.get();
  return nullptr;
}

const GNode* TapGraph::nodeByNameLocked(const std::string& name) const {
  for (const auto& [gid, n] : nodes)
    if (n->name == name) return n.get();
  return nullptr;
}

// The process a stream plays for: its client's application.process.id, else the node's
// own. Known once the client's properties (or, without a client, the node's) have arrived.
int32_t TapGraph::streamPid(const GNode& n, bool& known) const {
  known = false;
  // A seen client with pid 0 falls back to the node's pid: client pid 0 and node pid 4242 give
  // 4242. An unseen client returns 0 with known false.
  if (n.client != 0) {
    auto it = clients.find(n.client);
    if (it != clients.end() && it->second->infoSeen) {
      known = true;
      return it->second->pid > 0 ? it->second->pid : n.pid;
    }
    return 0;
  }
  known = n.infoSeen;
  return n.pid;
}

std::vector<ObjectID> TapGraph::processesLocked() const {
  std::vector<ObjectID> ids;
  for (const auto& [gid, c] : clients)
    if (c->infoSeen && c->pid > 0) ids.push_back(c->serial);
  // Sorted by serial so the lists publish() compares do not depend on map order.
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<ObjectID> TapGraph::sinksLocked() const {
  std::vector<ObjectID> ids;
  for (const auto& [gid, n] : nodes)
    if (n->isSink() && n->infoSeen && n->serial != 0) ids.push_back(n->serial);
  std::sort(ids.begin(), ids.end());
  return ids;
}

ObjectID TapGraph::defaultOutputLocked() const {
  // Only the first default metadata is consulted; a value naming an unknown or not yet seen sink
  // gives kNoObject.
  for (const auto& [gid, m] : metadata) {
    if (m->name != "default") continue;
    auto it = m->values.find("default.audio.sink");
    if (it == m->values.end()) return kNoObject;
    const GNode* n = sinkByNameLocked(parse_default_name(it->second));
    return n ? n->serial : kNoObject;
  }
  return kNoObject;
}

std::vector<ObjectID> TapGraph::processDevicesLocked(const GClient& c) const {
  std::vector<ObjectID> out;
  // Gathers sinks reached from the client's output streams; sorting and removing duplicates lists
  // a sink once even when a stereo stream has two links into it.
  for (const auto& [lid, l] : links) {
    auto from = nodes.find(l.outNode);
    if (from == nodes.end() || from->second->client != c.id || !from->second->isOutputStream())
      continue;
    auto to = nodes.find(l.inNode);
    if (to == nodes.end() || !to->second->isSink() || to->second->serial == 0) continue;
    out.push_back(to->second->serial);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool TapGraph::processRunningLocked(const GClient& c) const {
  for (const auto& [gid, n] : nodes)
    if (n->client == c.id && n->isOutputStream() && n->state == PW_NODE_STATE_RUNNING) return true;
  return false;
}

uint32_t TapGraph::graphRateLocked() const {
  for (const auto& [gid, m] : metadata)
    if (m->name == "settings") return uint32_t(nominal_rate(m->values, false, 0));
  return 48000;
}

// A forced rate first: PipeWire 0.3.65's null-sink drivers keep reporting their old clock
// rate to the cycle after clock.force-rate changed the rate the samples come at.
uint32_t TapGraph::tapRateLocked(const GTap& t) const {
  for (const auto& [gid, m] : metadata) {
    if (m->name != "settings") continue;
    auto it = m->values.find("clock.force-rate");
    if (it != m->values.end() && parse_uint(it->second) != 0) return parse_uint(it->second);
  }
  // A rate seen on the capture node's io wins over the graph setting; 0 means none seen yet.
  const uint32_t seen = t.node ? t.node->io().lastRate() : 0;
  return seen ? seen : graphRateLocked();
}

GTap* TapGraph::tapLocked(ObjectID id) {
  auto it = taps.find(id);
  return it == taps.end() ? nullptr : it->second.get();
}

GAggregate* TapGraph::aggregateLocked(ObjectID id) {
  auto it = aggregates.find(id);
  return it == aggregates.end() ? nullptr : &it->second;
}

// --- Linking --------------------------------------------------------------------------

void TapGraph::update() {
  // A call made while a pass is running is dropped, not queued.
  if (updating) return;
  updating = true;
  for (auto& [id, t] : taps) relink(*t);
  publish();
  updating = false;
}

void TapGraph::relink(GTap& tap) {
  // Does nothing for a tap without a capture node or while disconnected, leaving existing links as
  // they are.
  if (!tap.node || !core || !connected) return;
  // Our capture node's ports, by channel.
  const GNode* own = nodeByNameLocked(tap.uid);
  // 0 marks a channel whose input port has not appeared. If the capture node is absent every entry
  // stays 0, so the creation loop skips every wanted link and never reads own.
  std::vector<uint32_t> tapPorts(tap.channels, 0);
  if (own)
    for (const auto& [pid, p] : ports)
      if (p.node == own->id && !p.output)
        for (uint32_t c = 0; c < tap.channels; ++c)
          if (p.name == CaptureNode::portName(c)) tapPorts[c] = p.id;

  PlanTap plan = tap.plan;
  // A tap bound to a device maps channel c to the c-th non-monitor input port of that sink in
  // port-index order; a missing sink or too few ports leave 0 for those channels.
  if (!tap.device.empty()) {
    plan.deviceInPorts.assign(tap.channels, 0);
    if (const GNode* sink = sinkByNameLocked(tap.device)) {
      std::vector<const GPort*> in;
      for (const auto& [pid, p] : ports)
        if (p.node == sink->id && !p.output && !p.monitor) in.push_back(&p);
      std::sort(in.begin(), in.end(),
                [](const GPort* a, const GPort* b) { return a->index < b->index; });
      for (uint32_t c = 0; c < tap.channels && c < in.size(); ++c)
        plan.deviceInPorts[c] = in[c]->id;
    }
  }
  // Every output stream goes to the planner with its owner's process id, whether that owner is
  // known yet, and its non-monitor output ports by channel name.
  std::vector<PlanStream> streams;
  for (const auto& [gid, n] : nodes) {
    if (!n->isOutputStream()) continue;
    PlanStream s;
    s.node = n->id;
    s.pid = streamPid(*n, s.ownerKnown);
    for (const auto& [pid, p] : ports)
      if (p.node == n->id && p.output && !p.monitor) s.outputs.push_back({p.id, p.channel});
    streams.push_back(std::move(s));
  }
  std::vector<PlanLink> graphLinks;
  for (const auto& [lid, l] : links) graphLinks.push_back({l.outPort, l.inPort});
  std::vector<PlannedLink> wanted = plan_tap_links(plan, streams, graphLinks);

  // Drop links no longer wanted (or removed under us); refusals are forgotten once the
  // ports they named are gone.
  for (auto it = tap.links.begin(); it != tap.links.end();) {
    // binary_search needs wanted sorted by PlannedLink's ordering. A link stays only while it is
    // not gone, still wanted and its output port still exists.
    const bool keep = !it->second->gone &&
                      std::binary_search(wanted.begin(), wanted.end(), it->first) &&
                      ports.count(it->first.outPort);
    if (keep) {
      ++it;
      continue;
    }
    // A link that went away while its output port lives was refused, so it is not recreated until
    // that port disappears.
    if (it->second->gone && ports.count(it->first.outPort)) tap.refused.insert(it->first);
    it = tap.links.erase(it);
  }
  for (auto it = tap.refused.begin(); it != tap.refused.end();)
    it = ports.count(it->outPort) ? std::next(it) : tap.refused.erase(it);

  for (const PlannedLink& w : wanted) {
    // Links already ours or refused are skipped, as are channels whose capture port is unknown and
    // output ports no longer present.
    if (tap.links.count(w) || tap.refused.count(w)) continue;
    if (w.channel >= tapPorts.size() || tapPorts[w.channel] == 0) continue;
    auto out = ports.find(w.outPort);
    if (out == ports.end()) continue;
    const std::string outNode = std::to_string(out->second.node);
    const std::string outPort = std::to_string(w.outPort);
    const std::string inNode = std::to_string(own->id);
    const std::string inPort = std::to_string(tapPorts[w.channel]);
    const spa_dict_item items[] = {
        SPA_DICT_ITEM_INIT(PW_KEY_LINK_OUTPUT_NODE, outNode.c_str()),
        SPA_DICT_ITEM_INIT(PW_KEY_LINK_OUTPUT_PORT, outPort.c_str()),
        SPA_DICT_ITEM_INIT(PW_KEY_LINK_INPUT_NODE, inNode.c_str()),
        SPA_DICT_ITEM_INIT(PW_KEY_LINK_INPUT_PORT, inPort.c_str()),
        // Gone with our connection, whatever way it ends.
        SPA_DICT_ITEM_INIT(PW_KEY_OBJECT_LINGER, "false"),
    };
    const spa_dict dict = SPA_DICT_INIT_ARRAY(items);
    auto link = std::make_unique<OwnLink>();
    link->g = this;
    link->proxy = static_cast<pw_proxy*>(pw_core_create_object(
        core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &dict, 0));
    // A failed create stores nothing, so the next update tries again.
    if (!link->proxy) continue;
    pw_proxy_add_listener(link->proxy, &link->listener, &kOwnLinkEvents, link.get());
    pw_proxy_add_object_listener(link->proxy, &link->linkListener, &kOwnLinkInfo, link.get());
    tap.links[w] = std::move(link);
  }
}

bool TapGraph::tapSettledLocked(const GTap& tap) const {
  // Links that went away count as settled, so a tap with no links, or only refused ones, reports
  // true.
  for (const auto& [l, own] : tap.links)
    if (!own->gone && !own->active) return false;
  return true;
}

// --- Listeners ------------------------------------------------------------------------

void TapGraph::notify(ObjectID object, uint32_t selector, Scope scope) {
  const PropertyAddress address{selector, scope, 0};
  // Each matching listener is called on its own queue with one address for element 0; the block is
  // copied into the task.
  for (const auto& [token, l] : listeners) {
    if (l.object != object || l.address.selector != selector) continue;
    auto block = l.block;
    l.queue->async([block, address] { (*block)(1, &address); });
  }
}

void TapGraph::publish() {
  // The snapshot is stored even with no listeners, so later changes are diffed against it. A
  // first-seen process notifies only if it already plays somewhere or runs, and format notices
  // fire only when a known device's positions or a known tap's rate change.
  TapPublished now;
  now.processes = processesLocked();
  now.devices = sinksLocked();
  now.defaultOutput = defaultOutputLocked();
  for (const auto& [gid, c] : clients) {
    if (!c->infoSeen || c->pid <= 0) continue;
    now.perProcess[c->serial] = {processDevicesLocked(*c), processRunningLocked(*c)};
  }
  for (const auto& [gid, n] : nodes)
    if (n->isSink() && n->infoSeen && n->serial) now.perDevice[n->serial] = n->positions();
  for (const auto& [id, t] : taps) now.tapRates[id] = tapRateLocked(*t);
  TapPublished before = std::move(published);
  // published is replaced before any notification is queued, so the old snapshot is kept only in
  // before for the comparisons below.
  published = now;
  if (listeners.empty()) return;
  if (before.processes != now.processes)
    notify(kSystemObject, tapprop::kProcessObjectList, Scope::Global);
  if (before.devices != now.devices) notify(kSystemObject, tapprop::kDevices, Scope::Global);
  if (before.defaultOutput != now.defaultOutput)
    notify(kSystemObject, tapprop::kDefaultOutputDevice, Scope::Global);
  for (const auto& [id, p] : now.perProcess) {
    auto was = before.perProcess.find(id);
    const bool isNew = was == before.perProcess.end();
    if (isNew ? !p.devices.empty() : was->second.devices != p.devices)
      notify(id, tapprop::kProcessDevices, Scope::Output);
    if (isNew ? p.running : was->second.running != p.running)
      notify(id, tapprop::kProcessIsRunningOutput, Scope::Global);
  }
  for (const auto& [id, p] : before.perProcess)
    if (!now.perProcess.count(id)) {
      // A process that ended: it plays into nothing and runs no output any more.
      if (!p.devices.empty()) notify(id, tapprop::kProcessDevices, Scope::Output);
      if (p.running) notify(id, tapprop::kProcessIsRunningOutput, Scope::Global);
    }
  for (const auto& [id, positions] : now.perDevice) {
    auto was = before.perDevice.find(id);
    if (was != before.perDevice.end() && was->second != positions) {
      notify(id, tapprop::kStreamConfiguration, Scope::Output);
      notify(id, tapprop::kPreferredStereo, Scope::Output);
    }
  }
  for (const auto& [id, rate] : now.tapRates) {
    auto was = before.tapRates.find(id);
    if (was != before.tapRates.end() && was->second != rate)
      notify(id, tapprop::kTapFormat, Scope::Global);
  }
}

}  // namespace tiralo::audio::pw
