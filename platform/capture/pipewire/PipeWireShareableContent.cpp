/*
 * Captures the audio of chosen applications on PipeWire by linking the output ports of their
 * playback streams into an input stream of its own. Graph mirrors clients, nodes and ports through
 * a thread loop, and every registry, core, stream and link callback runs on that loop's thread.
 * getShareableContent lists the workspace's running applications plus any process that owns a
 * playback stream. createStream returns a PipeWireAppAudioStream, which connects on startCapture,
 * waits for its node ID and then relinks on each graph change. Each period is copied into a
 * PwSampleBuffer and handed to the output's serial queue, so addStreamOutput must come before
 * startCapture or periods are dropped.
 */
#include "platform/capture/pipewire/PipeWireShareableContent.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/utils/result.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <utility>

namespace tiralo::capture {

namespace {

// Seconds each wait on the loop's condition (a round trip, the stream's start) may take before the
// call gives up.
constexpr int kTimeoutSeconds = 5;
const char* const kServerGone = "The PipeWire server went away.";

// A null dictionary and a missing key both give an empty string, so callers test against "" and
// never against null.
std::string propOf(const spa_dict* props, const char* key) {
  const char* v = props ? spa_dict_lookup(props, key) : nullptr;
  return v ? v : "";
}

// Only a whole decimal string counts: "42" gives 42, while "", "42x" or a missing key give
// SPA_ID_INVALID.
uint32_t idOf(const spa_dict* props, const char* key) {
  const std::string v = propOf(props, key);
  if (v.empty()) return SPA_ID_INVALID;
  char* end = nullptr;
  const unsigned long n = std::strtoul(v.c_str(), &end, 10);
  return end && *end == 0 ? uint32_t(n) : SPA_ID_INVALID;
}

// Anything but a whole positive number within int32 gives 0, the "unknown" value that wanted()
// rejects; "0", "-5" and "12ab" all give 0.
int32_t pidOf(const std::string& v) {
  if (v.empty()) return 0;
  char* end = nullptr;
  const long n = std::strtol(v.c_str(), &end, 10);
  return end && *end == 0 && n > 0 && n <= INT32_MAX ? int32_t(n) : 0;
}

// Whether the process lives in another PID namespace than this one (a sandbox).
bool inOtherPidNamespace(int32_t pid) {
  // The buffers are zeroed and readlink is given one byte less than their size, so each link text
  // stays terminated for strcmp; if either read fails (process gone, no permission), the answer is
  // false.
  char mine[64] = {}, theirs[64] = {};
  const std::string path = "/proc/" + std::to_string(pid) + "/ns/pid";
  const ssize_t a = readlink("/proc/self/ns/pid", mine, sizeof(mine) - 1);
  const ssize_t b = readlink(path.c_str(), theirs, sizeof(theirs) - 1);
  return a > 0 && b > 0 && std::strcmp(mine, theirs) != 0;
}

// A mirror of the graph objects this backend needs, kept on the loop thread.
class Graph {
 public:
  // Heap-held through unique_ptr so that its address, given to the static listeners as their data,
  // stays fixed while clients_ changes; graph lets those callbacks reach back to the mirror.
  struct Client {
    pw_proxy* proxy = nullptr;
    spa_hook hook{};
    spa_hook proxyHook{};
    Graph* graph = nullptr;
    uint32_t id = 0;
    int32_t pid = 0;
    std::string name;
  };
  struct Node {
    // The owning client's global ID from the node's properties; SPA_ID_INVALID when the property
    // is absent, which makes nodePid answer 0.
    uint32_t client = SPA_ID_INVALID;
    std::string mediaClass;
    std::string appName;
  };
  struct Port {
    uint32_t node = SPA_ID_INVALID;
    // Ports are kept only when they are not monitor ports; node is the owning node's global ID.
    bool output = false;
    bool audio = false;
    std::string channel;
  };

  // Tears down the connection if connect got as far as creating the loop.
  ~Graph() { disconnect(); }

  // Connects and mirrors the graph, client details included; error says why not.
  bool connect(std::string& error) {
    // The loop thread is started before it is locked, and the core and registry are created under
    // the lock so no callback runs on a half-built object.
    pw_init(nullptr, nullptr);
    loop_ = pw_thread_loop_new("tiralo-app-capture", nullptr);
    if (!loop_) {
      error = "Cannot start the PipeWire loop.";
      return false;
    }
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    if (!context_ || pw_thread_loop_start(loop_) < 0) {
      error = "Cannot start the PipeWire loop.";
      return false;
    }
    pw_thread_loop_lock(loop_);
    core_ = pw_context_connect(context_, nullptr, 0);
    if (!core_) {
      const int err = errno;
      pw_thread_loop_unlock(loop_);
      error = std::string("Cannot connect to the PipeWire server: ") + std::strerror(err) + ".";
      return false;
    }
    // The event tables are static and built once; every Graph shares them and is told apart by the
    // data pointer passed with each listener.
    static const pw_core_events coreEvents = [] {
      pw_core_events e{};
      e.version = PW_VERSION_CORE_EVENTS;
      e.done = [](void* data, uint32_t id, int seq) {
        auto* g = static_cast<Graph*>(data);
        // Only the answer to the latest sync ends a round trip; answers to older syncs are
        // ignored.
        if (id == PW_ID_CORE && seq == g->pendingSeq_) {
          g->doneSeq_ = seq;
          pw_thread_loop_signal(g->loop_, false);
        }
      };
      e.error = [](void* data, uint32_t id, int, int res, const char*) {
        auto* g = static_cast<Graph*>(data);
        // Only a broken connection ends us. Other errors concern one object (a link the
        // server refused, an object that went away while we spoke of it) and the graph's
        // next change sets that right.
        if (id != PW_ID_CORE || res != -EPIPE) return;
        // broken_ is set before the signal so the woken waiter sees it when it re-checks its
        // condition.
        g->broken_ = kServerGone;
        pw_thread_loop_signal(g->loop_, false);
        if (g->onBroken) g->onBroken(g->broken_);
      };
      return e;
    }();
    pw_core_add_listener(core_, &coreHook_, &coreEvents, this);
    registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    static const pw_registry_events registryEvents = [] {
      pw_registry_events e{};
      e.version = PW_VERSION_REGISTRY_EVENTS;
      e.global = [](void* data, uint32_t id, uint32_t, const char* type, uint32_t,
                    const spa_dict* props) { static_cast<Graph*>(data)->added(id, type, props); };
      e.global_remove = [](void* data, uint32_t id) { static_cast<Graph*>(data)->removed(id); };
      return e;
    }();
    pw_registry_add_listener(registry_, &registryHook_, &registryEvents, this);
    // Globals first, then the details of the clients bound while they arrived.
    const bool ok = roundtripLocked(error) && roundtripLocked(error);
    pw_thread_loop_unlock(loop_);
    return ok;
  }

  void disconnect() {
    // After the first call loop_ is null, so the destructor's call after an explicit one returns
    // at once.
    if (!loop_) return;
    // Stopping the loop thread first keeps callbacks from running while proxies and hooks are torn
    // down: clients go first, then the registry, the core and the context.
    pw_thread_loop_stop(loop_);
    while (!clients_.empty()) forget(clients_.begin()->first);
    if (registry_) {
      spa_hook_remove(&registryHook_);
      pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
      registry_ = nullptr;
    }
    if (core_) {
      spa_hook_remove(&coreHook_);
      pw_core_disconnect(core_);
      core_ = nullptr;
    }
    if (context_) pw_context_destroy(context_);
    context_ = nullptr;
    pw_thread_loop_destroy(loop_);
    loop_ = nullptr;
  }

  // With the loop locked: waits until the server has answered everything sent so far.
  bool roundtripLocked(std::string& error) {
    // pw_core_sync hands back the sequence number the done event will carry; doneSeq_ starts at
    // -1, so the wait cannot end before the server has answered.
    pendingSeq_ = pw_core_sync(core_, PW_ID_CORE, pendingSeq_);
    // Every signal wakes this wait, stream state changes included, so the condition is checked
    // again after each wake.
    while (doneSeq_ != pendingSeq_ && broken_.empty())
      if (pw_thread_loop_timed_wait(loop_, kTimeoutSeconds) != 0) {
        error = "The PipeWire server does not answer.";
        return false;
      }
    if (!broken_.empty()) {
      error = broken_;
      return false;
    }
    return true;
  }

  // The process ID behind a node: its client's, as the client info gave it (0 when unknown).
  int32_t nodePid(uint32_t nodeId) const {
    // 0 when the node is not mirrored or its client is not, e.g. a client whose bind failed or
    // that the server has removed.
    auto n = nodes_.find(nodeId);
    if (n == nodes_.end()) return 0;
    auto c = clients_.find(n->second.client);
    return c != clients_.end() ? c->second->pid : 0;
  }
  // Only this media class counts as an application's playback stream; sinks and capture streams do
  // not.
  bool isPlaybackStream(const Node& n) const { return n.mediaClass == "Stream/Output/Audio"; }

  pw_thread_loop* loop() const { return loop_; }
  pw_core* core() const { return core_; }
  const std::map<uint32_t, Node>& nodes() const { return nodes_; }
  const std::map<uint32_t, Port>& ports() const { return ports_; }
  const std::map<uint32_t, std::unique_ptr<Client>>& clients() const { return clients_; }
  const std::string& broken() const { return broken_; }

  // Loop thread: any change of the mirrored objects, and the connection's end.
  std::function<void()> onChange;
  // Both are cleared with the loop locked before their owner goes, so the loop thread never calls
  // into a destroyed stream.
  std::function<void(const std::string&)> onBroken;

 private:
  // Clients are bound to get their info; nodes and ports are read straight from the global's
  // properties; other types are ignored.
  void added(uint32_t id, const char* type, const spa_dict* props) {
    if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
      auto c = std::make_unique<Client>();
      c->graph = this;
      c->id = id;
      c->proxy = static_cast<pw_proxy*>(
          pw_registry_bind(registry_, id, PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT, 0));
      // A client that cannot be bound is not mirrored, so its nodes answer PID 0 and are never
      // captured.
      if (!c->proxy) return;
      static const pw_client_events clientEvents = [] {
        pw_client_events e{};
        e.version = PW_VERSION_CLIENT_EVENTS;
        e.info = [](void* data, const pw_client_info* info) {
          auto* c = static_cast<Client*>(data);
          if (!info || !info->props) return;
          // The client says its process ID; a sandboxed client (Flatpak) says it as its
          // PID namespace counts, so there the server's view of the socket's peer counts.
          c->pid = pidOf(propOf(info->props, PW_KEY_APP_PROCESS_ID));
          const int32_t peer = pidOf(propOf(info->props, PW_KEY_SEC_PID));
          if (peer > 0 && peer != c->pid && inOtherPidNamespace(peer)) c->pid = peer;
          c->name = propOf(info->props, PW_KEY_APP_NAME);
          if (c->graph->onChange) c->graph->onChange();
        };
        return e;
      }();
      // The Client itself is the listener data, which is why it must not move in memory.
      pw_proxy_add_object_listener(c->proxy, &c->hook, &clientEvents, c.get());
      static const pw_proxy_events proxyEvents = [] {
        pw_proxy_events e{};
        e.version = PW_VERSION_PROXY_EVENTS;
        // The server has dropped the object: now the proxy can go without a request.
        e.removed = [](void* data) {
          auto* c = static_cast<Client*>(data);
          c->graph->forget(c->id);
        };
        return e;
      }();
      pw_proxy_add_listener(c->proxy, &c->proxyHook, &proxyEvents, c.get());
      clients_[id] = std::move(c);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
      Node n;
      n.client = idOf(props, PW_KEY_CLIENT_ID);
      n.mediaClass = propOf(props, PW_KEY_MEDIA_CLASS);
      n.appName = propOf(props, PW_KEY_APP_NAME);
      nodes_[id] = n;
      if (onChange) onChange();
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
      Port p;
      p.node = idOf(props, PW_KEY_NODE_ID);
      p.output = propOf(props, PW_KEY_PORT_DIRECTION) == "out";
      // The DSP format text names the sample type, e.g. "32 bit float mono audio"; an absent
      // property gives false.
      p.audio = propOf(props, PW_KEY_FORMAT_DSP).find("audio") != std::string::npos;
      p.channel = propOf(props, PW_KEY_AUDIO_CHANNEL);
      // Monitor ports are skipped so that relink never links a sink's monitor into the capture.
      if (propOf(props, PW_KEY_PORT_MONITOR) == "true") return;
      ports_[id] = p;
      if (onChange) onChange();
    }
  }

  // Both hooks go before the proxy is destroyed, so no event of that proxy reaches the Client
  // after it is erased.
  void forget(uint32_t id) {
    auto c = clients_.find(id);
    if (c == clients_.end()) return;
    spa_hook_remove(&c->second->hook);
    spa_hook_remove(&c->second->proxyHook);
    pw_proxy_destroy(c->second->proxy);
    clients_.erase(c);
  }

  // Setting the PID to 0 makes nodePid answer 0 for any node of that client still mirrored; the
  // proxy itself is released later by its removed event, which calls forget.
  void removed(uint32_t id) {
    // A client's proxy stays until the server has removed its object; its streams are
    // nobody's from now on.
    if (auto c = clients_.find(id); c != clients_.end()) c->second->pid = 0;
    // Client removals alone do not report a change; only an erased node or port does.
    const bool mirrored = nodes_.erase(id) + ports_.erase(id) > 0;
    if (mirrored && onChange) onChange();
  }

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_registry* registry_ = nullptr;
  spa_hook coreHook_{};
  spa_hook registryHook_{};
  // pendingSeq_ is the latest sync sent, doneSeq_ the latest one answered; they are equal when a
  // round trip is complete.
  int pendingSeq_ = 0;
  int doneSeq_ = -1;
  // Empty while the connection lives; holds kServerGone once the core reports a broken pipe.
  std::string broken_;
  std::map<uint32_t, std::unique_ptr<Client>> clients_;
  std::map<uint32_t, Node> nodes_;
  std::map<uint32_t, Port> ports_;
};

// One period of the capture stream, copied out of the graph's buffer.
class PwSampleBuffer : public SampleBuffer {
 public:
  // One vector of planar float samples per channel; rate stays 0 until a format has been
  // negotiated.
  std::vector<std::vector<float>> channels;
  double rate = 0;
  bool isValid() const override { return true; }
  bool getAudioBufferList(audio::AudioBuffer* room, uint32_t capacity,
                          audio::AudioBufferList& out) const override {
    // E.g. a stereo period needs room for two buffers; capacity 1 or an empty period gives false
    // and leaves out untouched.
    if (channels.empty() || channels.size() > capacity) return false;
    for (size_t i = 0; i < channels.size(); ++i)
      room[i] = {1, uint32_t(channels[i].size() * sizeof(float)),
                 const_cast<float*>(channels[i].data())};
    // out points into room and room into channels, so both must outlive every use of out.
    out = {uint32_t(channels.size()), room};
    return true;
  }
  bool getFormatSampleRate(double& out) const override {
    if (rate <= 0) return false;
    out = rate;
    return true;
  }
};

// Records only audio: it copies the periods of one input stream into which every playback stream
// of the filtered processes is linked.
class PipeWireAppAudioStream : public CaptureStream {
 public:
  PipeWireAppAudioStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                         StreamDelegate* delegate)
      : configuration_(configuration), delegate_(delegate) {
    // Every included application's PID is captured, but only the first names the stream in
    // messages, e.g. "Foo (PID 1234)".
    for (const auto& app : filter.includedApplications) {
      pids_.insert(app.processID);
      if (label_.empty())
        label_ =
            (app.applicationName.empty() ? std::string("The application") : app.applicationName) +
            " (PID " + std::to_string(app.processID) + ")";
    }
    if (label_.empty()) label_ = "The application";
    // Any channel count other than 1 gives stereo, e.g. 6 gives 2.
    channels_ = configuration.channelCount == 1 ? 1 : 2;
  }

  // Clears the graph callbacks, links and stream under the lock first, then stops the loop, so
  // neither relink nor process can run on a stream being destroyed.
  ~PipeWireAppAudioStream() override {
    if (graph_.loop()) {
      pw_thread_loop_lock(graph_.loop());
      graph_.onChange = nullptr;
      graph_.onBroken = nullptr;
      while (!links_.empty()) dropLink(links_.begin()->first);
      if (stream_) {
        spa_hook_remove(&streamHook_);
        pw_stream_destroy(stream_);
        stream_ = nullptr;
      }
      pw_thread_loop_unlock(graph_.loop());
    }
    graph_.disconnect();
    // Periods already handed to the output's queue refer to this stream.
    if (audioQueue_ && !audioQueue_->isCurrent()) audioQueue_->sync([] {});
  }

  bool addStreamOutput(StreamOutput* output, OutputType type, SerialQueue& queue,
                       std::string& error) override {
    if (type != OutputType::Audio) {
      error = "This capture stream records audio only.";
      return false;
    }
    // A later call replaces the earlier output and queue; only one audio output is kept.
    audioOutput_ = output;
    audioQueue_ = &queue;
    return true;
  }

  bool startCapture(std::string& error) override {
    // A second call after a successful start does nothing and reports success.
    if (started_) return true;
    if (!graph_.connect(error)) return false;
    pw_thread_loop_lock(graph_.loop());
    const bool ok = startLocked(error);
    pw_thread_loop_unlock(graph_.loop());
    return ok;
  }

 private:
  bool startLocked(std::string& error) {
    // Fails when none of the applications plays audio right now, e.g. a player not yet started.
    if (!hasTargetStream()) {
      error = label_ + " has no audio output stream in PipeWire.";
      return false;
    }
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE,
        "Production", PW_KEY_NODE_NAME, "tiralo-app-audio-capture", PW_KEY_NODE_DESCRIPTION,
        "Tiralo application audio capture",
        // Runs (silent) while the application has no stream, so the recording goes on.
        PW_KEY_NODE_ALWAYS_PROCESS, "true", nullptr);
    stream_ = pw_stream_new(graph_.core(), "tiralo-app-audio-capture", props);
    if (!stream_) {
      error = std::string("Cannot create the capture stream: ") + std::strerror(errno) + ".";
      return false;
    }
    static const pw_stream_events streamEvents = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char* err) {
        static_cast<PipeWireAppAudioStream*>(data)->stateChanged(state, err);
      };
      e.param_changed = [](void* data, uint32_t id, const spa_pod* param) {
        auto* s = static_cast<PipeWireAppAudioStream*>(data);
        spa_audio_info_raw info{};
        // Stored atomically and read by process for each period; before a format arrives it stays
        // 0, so getFormatSampleRate answers false.
        if (id == SPA_PARAM_Format && param && spa_format_audio_raw_parse(param, &info) >= 0)
          s->rate_.store(info.rate);
      };
      e.process = [](void* data) { static_cast<PipeWireAppAudioStream*>(data)->process(); };
      return e;
    }();
    pw_stream_add_listener(stream_, &streamHook_, &streamEvents, this);
    uint8_t pod[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(pod, sizeof(pod));
    spa_audio_info_raw info{};
    // Planar float: each channel arrives in its own data plane, which process copies one by one.
    info.format = SPA_AUDIO_FORMAT_F32P;
    info.channels = channels_;
    // A non-positive configured rate falls back to 48000.
    info.rate = uint32_t(configuration_.sampleRate > 0 ? configuration_.sampleRate : 48000);
    if (channels_ == 1) {
      info.position[0] = SPA_AUDIO_CHANNEL_MONO;
    } else {
      info.position[0] = SPA_AUDIO_CHANNEL_FL;
      info.position[1] = SPA_AUDIO_CHANNEL_FR;
    }
    // The single format is built into the 1024-byte pod buffer and offered as the only choice.
    const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
    // Not autoconnected: the session manager leaves the node alone; the links are ours.
    const int res = pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY,
                                      PW_STREAM_FLAG_MAP_BUFFERS, params, 1);
    if (res < 0) {
      error = std::string("Cannot connect the capture stream: ") + spa_strerror(res) + ".";
      return false;
    }
    // stateChanged signals on every state change; the wait ends when the node ID is known, the
    // stream fails or the server goes away.
    while (nodeId_ == SPA_ID_INVALID && streamError_.empty() && graph_.broken().empty())
      if (pw_thread_loop_timed_wait(graph_.loop(), kTimeoutSeconds) != 0) {
        error = "The capture stream did not start.";
        return false;
      }
    if (!graph_.broken().empty() || !streamError_.empty()) {
      error = graph_.broken().empty() ? streamError_ : graph_.broken();
      return false;
    }
    // Installed only once the node ID is known, so ports arriving during the next round trip are
    // linked as they come; the relink below covers those mirrored earlier.
    graph_.onChange = [this] { relink(); };
    graph_.onBroken = [this](const std::string& why) { stopped(why); };
    // Our own input ports arrive through the registry; one round trip brings them.
    if (!graph_.roundtripLocked(error)) return false;
    relink();
    started_ = true;
    return true;
  }

  // owner and pair let the static removed callback drop its own entry; heap-held so the listener's
  // data pointer stays valid.
  struct Link {
    PipeWireAppAudioStream* owner = nullptr;
    std::pair<uint32_t, uint32_t> pair;
    pw_proxy* proxy = nullptr;
    spa_hook hook{};
  };

  void dropLink(std::pair<uint32_t, uint32_t> pair) {
    auto it = links_.find(pair);
    if (it == links_.end()) return;
    // The hook goes first so destroying the proxy does not call back into a Link about to be
    // freed.
    spa_hook_remove(&it->second->hook);
    pw_proxy_destroy(it->second->proxy);
    links_.erase(it);
  }

  bool hasTargetStream() const {
    for (const auto& [id, node] : graph_.nodes())
      if (graph_.isPlaybackStream(node) && wanted(graph_.nodePid(id))) return true;
    return false;
  }

  // PID 0 (unknown) and PIDs outside the filter are never captured; our own process is left out
  // when the configuration asks.
  bool wanted(int32_t pid) const {
    if (pid <= 0 || !pids_.count(pid)) return false;
    return !(configuration_.excludesCurrentProcessAudio && pid == getpid());
  }

  // Loop thread: links every audio output port of the application's playback streams to
  // our inputs, and drops links whose ends are gone.
  void relink() {
    if (nodeId_ == SPA_ID_INVALID) return;
    // inputs[0] is our FL or mono port and inputs[1] our FR port; an input not yet mirrored stays
    // SPA_ID_INVALID and gets no links.
    std::vector<uint32_t> inputs(channels_, SPA_ID_INVALID);
    for (const auto& [id, port] : graph_.ports()) {
      if (port.node != nodeId_ || port.output || !port.audio) continue;
      if (channels_ == 1) {
        inputs[0] = id;
      } else if (port.channel == "FL") {
        inputs[0] = id;
      } else if (port.channel == "FR") {
        inputs[1] = id;
      }
    }
    std::set<std::pair<uint32_t, uint32_t>> want;
    std::map<uint32_t, unsigned> outputIndex;
    for (const auto& [id, port] : graph_.ports()) {
      if (!port.output || !port.audio) continue;
      auto node = graph_.nodes().find(port.node);
      if (node == graph_.nodes().end() || !graph_.isPlaybackStream(node->second) ||
          !wanted(graph_.nodePid(port.node)))
        continue;
      // Counts each node's audio output ports in port-ID order, so unpositioned channels alternate
      // left and right.
      const unsigned index = outputIndex[port.node]++;
      // Bit k of the mask asks for a link to input k: mono takes every channel but LFE; for
      // stereo, FC gives 3 and is linked to both inputs, LFE gives 0 and is not linked.
      const unsigned mask =
          channels_ == 1 ? (port.channel == "LFE" ? 0u : 1u) : stereoInputsFor(port.channel, index);
      for (unsigned k = 0; k < channels_; ++k)
        if ((mask >> k) & 1u && inputs[k] != SPA_ID_INVALID) want.insert({id, inputs[k]});
    }
    // Unwanted pairs are collected first because dropLink erases from links_, which cannot change
    // while it is iterated.
    std::vector<std::pair<uint32_t, uint32_t>> unwanted;
    for (const auto& [pair, link] : links_)
      if (!want.count(pair)) unwanted.push_back(pair);
    for (const auto& pair : unwanted) dropLink(pair);
    for (const auto& pair : want) {
      if (links_.count(pair)) continue;
      // pair.first was taken from the mirrored ports during this same call, so the lookup finds
      // it.
      const auto& out = graph_.ports().at(pair.first);
      const std::string outNode = std::to_string(out.node), outPort = std::to_string(pair.first);
      const std::string inNode = std::to_string(nodeId_), inPort = std::to_string(pair.second);
      pw_properties* p = pw_properties_new(
          PW_KEY_LINK_OUTPUT_NODE, outNode.c_str(), PW_KEY_LINK_OUTPUT_PORT, outPort.c_str(),
          PW_KEY_LINK_INPUT_NODE, inNode.c_str(), PW_KEY_LINK_INPUT_PORT, inPort.c_str(),
          PW_KEY_OBJECT_LINGER, "false", nullptr);
      auto link = std::make_unique<Link>();
      link->owner = this;
      link->pair = pair;
      link->proxy = static_cast<pw_proxy*>(pw_core_create_object(
          graph_.core(), "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &p->dict, 0));
      pw_properties_free(p);
      // A failed creation leaves the pair out of links_, so the next graph change tries it again.
      if (!link->proxy) continue;
      static const pw_proxy_events linkEvents = [] {
        pw_proxy_events e{};
        e.version = PW_VERSION_PROXY_EVENTS;
        // The server dropped the link (an end went away): forget it without a request.
        e.removed = [](void* data) {
          auto* l = static_cast<Link*>(data);
          l->owner->dropLink(l->pair);
        };
        return e;
      }();
      pw_proxy_add_listener(link->proxy, &link->hook, &linkEvents, link.get());
      links_[pair] = std::move(link);
    }
  }

  // An error before start is only recorded for startLocked to report; after start it ends the
  // capture. The first PAUSED or STREAMING state gives the node ID.
  void stateChanged(pw_stream_state state, const char* err) {
    if (state == PW_STREAM_STATE_ERROR) {
      streamError_ =
          std::string("The capture stream failed: ") + (err ? err : "unknown error") + ".";
      if (started_) stopped(streamError_);
    } else if ((state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) &&
               nodeId_ == SPA_ID_INVALID) {
      nodeId_ = pw_stream_get_node_id(stream_);
    } else if (state == PW_STREAM_STATE_UNCONNECTED && started_) {
      stopped(graph_.broken().empty() ? "The PipeWire server ended the capture stream."
                                      : graph_.broken());
    }
    // Signalled for every state so any wait in startLocked re-checks its condition.
    pw_thread_loop_signal(graph_.loop(), false);
  }

  void stopped(const std::string& why) {
    // Reports at most once, and never before the start succeeded; the exchange keeps a second
    // report out even if two paths arrive.
    if (!started_ || stopReported_.exchange(true)) return;
    if (delegate_) delegate_->didStopWithError(*this, why);
  }

  // Loop thread (the stream does not ask for real-time processing): one period out.
  void process() {
    pw_buffer* b = pw_stream_dequeue_buffer(stream_);
    if (!b) return;
    auto sample = std::make_shared<PwSampleBuffer>();
    sample->rate = rate_.load();
    const spa_buffer* buf = b->buffer;
    // Copies at most channels_ planes and stops at the first plane without data or chunk.
    for (uint32_t i = 0; i < buf->n_datas && i < channels_; ++i) {
      const spa_data& d = buf->datas[i];
      if (!d.data || !d.chunk) break;
      // Offset and size are clamped to the plane: maxsize 4096, offset 4000 and size 1024 give
      // size 96, that is 24 floats.
      const uint32_t offset = std::min(d.chunk->offset, d.maxsize);
      const uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
      const float* from =
          reinterpret_cast<const float*>(static_cast<const uint8_t*>(d.data) + offset);
      sample->channels.emplace_back(from, from + size / sizeof(float));
    }
    // The buffer goes back at once, since the samples were already copied out.
    pw_stream_queue_buffer(stream_, b);
    // Periods with no copied channel, or arriving before an output is added, are dropped.
    if (sample->channels.empty() || !audioOutput_ || !audioQueue_) return;
    audioQueue_->async(
        [this, sample] { audioOutput_->didOutputSampleBuffer(*this, *sample, OutputType::Audio); });
  }

  StreamConfiguration configuration_;
  StreamDelegate* delegate_;
  std::set<int32_t> pids_;
  std::string label_;
  uint32_t channels_ = 2;
  Graph graph_;
  pw_stream* stream_ = nullptr;
  spa_hook streamHook_{};
  // SPA_ID_INVALID until the stream first reaches PAUSED or STREAMING; relink does nothing until
  // then.
  uint32_t nodeId_ = SPA_ID_INVALID;
  std::string streamError_;
  // Keyed by (application output port, our input port), the same pairs relink computes.
  std::map<std::pair<uint32_t, uint32_t>, std::unique_ptr<Link>> links_;
  std::atomic<uint32_t> rate_{0};
  StreamOutput* audioOutput_ = nullptr;
  SerialQueue* audioQueue_ = nullptr;
  // Set only after a successful start; stateChanged and stopped test it to report stops.
  bool started_ = false;
  std::atomic<bool> stopReported_{false};
};

}  // namespace

// Returns a mask of our stereo inputs: 1 left, 2 right, 3 both, 0 none. E.g. "SR" gives 2, "TC"
// gives 3, and unpositioned "AUX0" at index 0 gives 1 while "AUX1" at index 1 gives 2.
unsigned stereoInputsFor(const std::string& channel, unsigned index) {
  static const std::set<std::string> left = {"FL",  "SL",  "RL",  "FLC", "FLW", "FLH",
                                             "TFL", "TRL", "TSL", "BLC", "LLFE"};
  static const std::set<std::string> right = {"FR",  "SR",  "RR",  "FRC", "FRW", "FRH",
                                              "TFR", "TRR", "TSR", "BRC", "RLFE"};
  static const std::set<std::string> centre = {"MONO", "FC", "RC", "TC", "TFC", "TRC", "BC"};
  if (left.count(channel)) return 1;
  if (right.count(channel)) return 2;
  if (centre.count(channel)) return 3;
  if (channel == "LFE") return 0;
  // No position (AUXn, unknown): alternate, as a plain stereo pair would be.
  return index % 2 == 0 ? 1 : 2;
}

PipeWireShareableContent::PipeWireShareableContent(workspace::Workspace& workspace,
                                                   DisplayLister displays)
    : workspace_(workspace), displays_(std::move(displays)) {}

// Both flags are ignored; a fresh Graph is connected for each call and disconnected when it goes
// out of scope, and out is left untouched on failure.
bool PipeWireShareableContent::getShareableContent(bool, bool, ShareableContent& out,
                                                   std::string& error) {
  Graph graph;
  if (!graph.connect(error)) return false;
  ShareableContent content;
  std::set<int32_t> listed;
  for (const auto& app : workspace_.runningApplications()) {
    // Non-positive PIDs and PIDs already listed are skipped, so each process appears once.
    if (app.processIdentifier <= 0 || !listed.insert(app.processIdentifier).second) continue;
    content.applications.push_back(
        {app.processIdentifier, app.localizedName.value_or(""), app.bundleIdentifier.value_or("")});
  }
  // Applications that play audio without a window of the desktop.
  pw_thread_loop_lock(graph.loop());
  for (const auto& [id, node] : graph.nodes()) {
    if (!graph.isPlaybackStream(node)) continue;
    const int32_t pid = graph.nodePid(id);
    if (pid <= 0 || !listed.insert(pid).second) continue;
    // The node's own application name wins; the client's name is used only when the node has none.
    std::string name = node.appName;
    if (auto c = graph.clients().find(node.client); c != graph.clients().end() && name.empty())
      name = c->second->name;
    content.applications.push_back({pid, name, ""});
  }
  pw_thread_loop_unlock(graph.loop());
  // Displays come only from the lister; without one the list stays empty.
  if (displays_) content.displays = displays_();
  out = std::move(content);
  return true;
}

std::unique_ptr<CaptureStream> PipeWireShareableContent::createStream(
    const ContentFilter& filter, const StreamConfiguration& configuration,
    StreamDelegate* delegate) {
  // Nothing connects until startCapture; of the filter only the included applications are read.
  return std::make_unique<PipeWireAppAudioStream>(filter, configuration, delegate);
}

}  // namespace tiralo::capture
