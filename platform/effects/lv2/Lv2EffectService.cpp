// The effect service on LV2: lilv finds the plug-ins (LV2_PATH chooses where, as for every
// LV2 host) and instantiates them with the features a real host gives.
#include <X11/Xlib.h>
#include <dirent.h>
#include <fcntl.h>
#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/state/state.h>
#include <lv2/ui/ui.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>
#include <stdlib.h>
#include <suil/suil.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "platform/effects/EffectService.h"
#include "platform/effects/lv2/MessageRing.h"

namespace tiralo::effects {
namespace {

// The URID map shared by every instance; plug-ins call it from any non-real-time thread.
class UridMap {
 public:
  // The callback tables carry this object as their handle. The lambdas capture nothing, so they
  // convert to the plain function pointers LV2 expects, and each call lands on the members below.
  // The object must therefore keep one address for as long as plug-ins hold these tables.
  UridMap() {
    map_.handle = this;
    map_.map = [](LV2_URID_Map_Handle h, const char* uri) {
      return static_cast<UridMap*>(h)->map(uri);
    };
    unmap_.handle = this;
    unmap_.unmap = [](LV2_URID_Unmap_Handle h, LV2_URID urid) {
      return static_cast<UridMap*>(h)->unmap(urid);
    };
  }
  // IDs are handed out from 1 in order of first request, so an ID is its string's position in
  // uris_ plus one. For example, the third new URI gets 3, and unmap(3) reads uris_[2]. A repeated
  // URI returns its existing ID, and 0 is never handed out.
  LV2_URID map(const char* uri) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = ids_.find(uri);
    if (it != ids_.end()) return it->second;
    // The string lives on the heap behind a unique_ptr, so the pointer unmap returns stays valid
    // when uris_ grows and reallocates.
    uris_.push_back(std::make_unique<std::string>(uri));
    const LV2_URID id = LV2_URID(uris_.size());
    ids_.emplace(*uris_.back(), id);
    return id;
  }
  // Zero and never-issued IDs give null. store() and retrieve() treat that as failure.
  const char* unmap(LV2_URID id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return id >= 1 && id <= uris_.size() ? uris_[id - 1]->c_str() : nullptr;
  }
  LV2_URID_Map map_{};
  LV2_URID_Unmap unmap_{};

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, LV2_URID> ids_;
  std::vector<std::unique_ptr<std::string>> uris_;  // stable c_str() for unmap
};

// Files a plug-in saves with its state live under one private temporary directory, made when
// a plug-in first asks for a path. The host ends with _exit and a killed one cannot clean up,
// so each host holds an flock on its directory for as long as it runs, and every host removes,
// as it starts, the directories of its user that no running host holds.
class StatePaths {
 public:
  // Each effect owns one of these, so every load runs the sweep. A directory held by another
  // effect of this same process is skipped too, since flock locks taken through separate opens of
  // a directory conflict.
  StatePaths() {
    const char* tmp = getenv("TMPDIR");
    base_ = tmp && *tmp ? tmp : "/tmp";
    removeUnheld(base_);
    map_.handle = this;
    map_.abstract_path = [](LV2_State_Map_Path_Handle h, const char* path) {
      return static_cast<StatePaths*>(h)->abstractPath(path);
    };
    map_.absolute_path = [](LV2_State_Map_Path_Handle h, const char* path) {
      return static_cast<StatePaths*>(h)->absolutePath(path);
    };
    make_.handle = this;
    make_.path = [](LV2_State_Make_Path_Handle h, const char* path) {
      return static_cast<StatePaths*>(h)->absolutePath(path);
    };
    // free_path releases what strdup returned in the two path functions below, so it needs no
    // handle.
    free_.handle = nullptr;
    free_.free_path = [](LV2_State_Free_Path_Handle, char* path) { free(path); };
  }
  ~StatePaths() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    if (lockFd_ >= 0) close(lockFd_);
  }
  LV2_State_Map_Path map_{};
  LV2_State_Make_Path make_{};
  LV2_State_Free_Path free_{};

 private:
  // Turns a path under the state directory into one relative to it, so saved state carries no
  // machine-specific prefix. For example, <dir>/ir/a.wav becomes ir/a.wav, and any other path
  // comes back unchanged. The plug-in frees the copy through free_path.
  char* abstractPath(const char* path) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string p = path ? path : "";
    const std::string prefix = dir_ + "/";
    if (!dir_.empty() && p.rfind(prefix, 0) == 0) p = p.substr(prefix.size());
    return strdup(p.c_str());
  }
  // Relative paths resolve inside the directory, never outside it.
  char* absolutePath(const char* path) {
    // Absolute paths pass through unchanged. A relative one creates the state directory on first
    // need, then the file's parent folders, so the plug-in can write straight away. For example,
    // ir/a.wav becomes <dir>/ir/a.wav.
    std::lock_guard<std::mutex> lock(mutex_);
    std::string p = path ? path : "";
    if (p.empty() || p[0] == '/') return strdup(p.c_str());
    if (dir_.empty()) makeDir();
    std::filesystem::path full = std::filesystem::path(dir_) / p;
    std::error_code ec;
    std::filesystem::create_directories(full.parent_path(), ec);
    return strdup(full.lexically_normal().c_str());
  }
  void makeDir() {
    // Up to eight tries. A failing mkdtemp ends the attempts at once and leaves dir_ empty.
    for (int attempt = 0; attempt < 8 && dir_.empty(); ++attempt) {
      // mkdtemp replaces the six X's in place, hence data(). The prefix plus six characters is
      // exactly the name length removeUnheld accepts.
      std::string pattern = base_ + "/" + kPrefix + "XXXXXX";
      if (!mkdtemp(pattern.data())) return;
      const int fd = open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      struct stat st {};
      // Another host's sweep may have taken it between mkdtemp and the lock: it is then
      // gone (no links left) or held by that host, and a fresh one is made.
      if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &st) == 0 && st.st_nlink > 0) {
        // The descriptor and its lock stay open for this object's life. The destructor removes the
        // tree first and only then closes the descriptor, which drops the lock.
        dir_ = pattern;
        lockFd_ = fd;
      } else if (fd >= 0) {
        close(fd);
      }
    }
  }
  // Removes the state directories in base of this user that no running host holds.
  static void removeUnheld(const std::string& base) {
    DIR* d = opendir(base.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      // Only names of the exact mkdtemp shape count: the prefix followed by six characters.
      if (name.size() != kPrefix.size() + 6 || name.rfind(kPrefix, 0) != 0) continue;
      const int fd =
          openat(dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      struct stat st {};
      // Directories of other users are left alone, and so are those whose lock a live host holds.
      // LOCK_NB makes a held lock fail at once instead of waiting. O_NOFOLLOW above skips symbolic
      // links with a matching name, and the lock taken here ends with the close below.
      if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && flock(fd, LOCK_EX | LOCK_NB) == 0) {
        std::error_code ec;
        std::filesystem::remove_all(base + "/" + name, ec);
      }
      close(fd);
    }
    closedir(d);
  }
  static inline const std::string kPrefix = "tiralo-lv2-";
  std::mutex mutex_;  // plug-ins ask from their own threads too
  std::string base_;
  std::string dir_;
  int lockFd_ = -1;
};

// Owns the URI nodes used to classify ports and frees them together. One is built for each query
// pass, and it must not outlive the world it was made in.
struct Nodes {
  explicit Nodes(LilvWorld* w)
      : audio(lilv_new_uri(w, LV2_CORE__AudioPort)),
        control(lilv_new_uri(w, LV2_CORE__ControlPort)),
        input(lilv_new_uri(w, LV2_CORE__InputPort)),
        output(lilv_new_uri(w, LV2_CORE__OutputPort)),
        atom(lilv_new_uri(w, LV2_ATOM__AtomPort)),
        event(lilv_new_uri(w, "http://lv2plug.in/ns/ext/event#EventPort")),
        cv(lilv_new_uri(w, LV2_CORE__CVPort)),
        optional(lilv_new_uri(w, LV2_CORE__connectionOptional)),
        doapName(lilv_new_uri(w, "http://usefulinc.com/ns/doap#name")),
        midiEvent(lilv_new_uri(w, LV2_MIDI__MidiEvent)) {}
  ~Nodes() {
    for (LilvNode* node :
         {audio, control, input, output, atom, event, cv, optional, doapName, midiEvent})
      lilv_node_free(node);
  }
  LilvNode *audio, *control, *input, *output, *atom, *event, *cv, *optional, *doapName, *midiEvent;
};

// Bytes in each atom port's buffer, kept as 8192 / 8 = 1024 uint64_t words for alignment.
constexpr uint32_t kAtomCapacity = 8192;

class Lv2Effect;

// The features handed to every instance. The host provides exactly these.
struct Features {
  // The options point at maxBlock_, minBlock_ and rate_, and the feature list points at options_
  // and paths, so a Features must stay where it was built. Lv2Effect holds it as a member. The
  // nominal and maximum block lengths share one value.
  Features(UridMap& urids, uint32_t maxBlock, float sampleRate) {
    const LV2_URID intType = urids.map(LV2_ATOM__Int);
    maxBlock_ = int32_t(maxBlock);
    minBlock_ = 1;
    rate_ = sampleRate;
    options_[0] = {LV2_OPTIONS_INSTANCE, 0,       urids.map(LV2_BUF_SIZE__maxBlockLength),
                   sizeof(int32_t),      intType, &maxBlock_};
    options_[1] = {LV2_OPTIONS_INSTANCE, 0,       urids.map(LV2_BUF_SIZE__nominalBlockLength),
                   sizeof(int32_t),      intType, &maxBlock_};
    options_[2] = {LV2_OPTIONS_INSTANCE, 0,       urids.map(LV2_BUF_SIZE__minBlockLength),
                   sizeof(int32_t),      intType, &minBlock_};
    options_[3] = {
        LV2_OPTIONS_INSTANCE,       0,     urids.map(LV2_PARAMETERS__sampleRate), sizeof(float),
        urids.map(LV2_ATOM__Float), &rate_};
    // The all-zero entry ends the options array.
    options_[4] = {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr};
    list_ = {{LV2_URID__map, &urids.map_},       {LV2_URID__unmap, &urids.unmap_},
             {LV2_OPTIONS__options, options_},   {LV2_BUF_SIZE__boundedBlockLength, nullptr},
             {LV2_STATE__mapPath, &paths.map_},  {LV2_STATE__makePath, &paths.make_},
             {LV2_STATE__freePath, &paths.free_}};
    // pointers_ is filled only after list_ is complete, so its addresses are final. The trailing
    // null ends the array as LV2 reads it.
    for (auto& f : list_) pointers_.push_back(&f);
    pointers_.push_back(nullptr);
  }
  const LV2_Feature* const* all() const { return pointers_.data(); }
  // The shared features and one instance's worker.
  std::vector<const LV2_Feature*> withWorker(LV2_Feature* worker) const {
    // Drops the terminating null, appends this instance's worker, then terminates again.
    std::vector<const LV2_Feature*> out(pointers_.begin(), pointers_.end() - 1);
    out.push_back(worker);
    out.push_back(nullptr);
    return out;
  }
  // Features given above, and those that only describe the plug-in or ask nothing of us.
  bool provides(const std::string& uri) const {
    for (const auto& f : list_)
      if (uri == f.URI) return true;
    // The worker's schedule feature is given per instance through withWorker, not in list_, so it
    // is named here explicitly.
    return uri == LV2_CORE__isLive || uri == LV2_CORE__inPlaceBroken ||
           uri == LV2_CORE__hardRTCapable || uri == LV2_WORKER__schedule;
  }
  StatePaths paths;

 private:
  int32_t maxBlock_ = 0, minBlock_ = 0;
  float rate_ = 0;
  LV2_Options_Option options_[5];
  std::vector<LV2_Feature> list_;
  std::vector<const LV2_Feature*> pointers_;
};

// thread_local, so a schedule call made from another thread while a plug-in runs is not taken for
// one made from inside run().
thread_local bool tInRun = false;  // set on the audio thread while a plug-in runs

// The worker extension for one instance: work scheduled from run() goes through a queue to a
// thread of its own and its responses come back through another queue, delivered after the
// next run(). Work scheduled outside run() (state restore, set-up) is done at once.
class Worker {
 public:
  // Capacity of each queue, and the size of each read buffer, so a message read from a queue lands
  // in a buffer as large as the queue itself.
  static constexpr size_t kRingBytes = 1 << 16;
  // scratch_ is the worker thread's read buffer and audio_ the audio thread's, so the two threads
  // never share one.
  Worker()
      : requests_(kRingBytes), responses_(kRingBytes), scratch_(kRingBytes), audio_(kRingBytes) {
    schedule_.handle = this;
    schedule_.schedule_work = [](LV2_Worker_Schedule_Handle h, uint32_t size, const void* data) {
      return static_cast<Worker*>(h)->schedule(size, data);
    };
  }
  // stop_ is set before the join, so the loop ends after its current request or within one 5 ms
  // sleep.
  ~Worker() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  LV2_Worker_Schedule* feature() { return &schedule_; }
  // The thread starts only when the plug-in has a work entry. Without one, schedule() refuses, and
  // deliver() still calls end_run when the interface exists.
  void attach(LV2_Handle handle, const LV2_Worker_Interface* iface) {
    handle_ = handle;
    iface_ = iface;
    if (iface_ && iface_->work) thread_ = std::thread([this] { loop(); });
  }
  // Audio thread, after run(): responses, then the end of the cycle.
  void deliver() {
    if (!iface_) return;
    uint32_t size = 0;
    // Every queued response is delivered, in the order written, before end_run closes the cycle.
    while (responses_.read(audio_.data(), size))
      if (iface_->work_response) iface_->work_response(handle_, size, audio_.data());
    if (iface_->end_run) iface_->end_run(handle_);
  }

 private:
  // Inside run() the request is only queued, and it fails with NO_SPACE when the ring is full.
  // Outside run() the work runs on the calling thread under workMutex_, so it never overlaps the
  // worker thread's work(), and its responses go straight back through respondNow.
  LV2_Worker_Status schedule(uint32_t size, const void* data) {
    if (!iface_ || !iface_->work) return LV2_WORKER_ERR_UNKNOWN;
    if (tInRun) return requests_.write(data, size) ? LV2_WORKER_SUCCESS : LV2_WORKER_ERR_NO_SPACE;
    std::lock_guard<std::mutex> lock(workMutex_);
    return iface_->work(handle_, &Worker::respondNow, this, size, data);
  }
  static LV2_Worker_Status respondNow(LV2_Worker_Respond_Handle h, uint32_t size,
                                      const void* data) {
    auto* w = static_cast<Worker*>(h);
    if (w->iface_->work_response) w->iface_->work_response(w->handle_, size, data);
    return LV2_WORKER_SUCCESS;
  }
  // Called from the worker thread. Responses are queued for deliver() on the audio thread instead
  // of being sent to the plug-in here.
  static LV2_Worker_Status respondLater(LV2_Worker_Respond_Handle h, uint32_t size,
                                        const void* data) {
    return static_cast<Worker*>(h)->responses_.write(data, size) ? LV2_WORKER_SUCCESS
                                                                 : LV2_WORKER_ERR_NO_SPACE;
  }
  // Polls rather than being woken: waking a thread would be a system call on the audio thread.
  void loop() {
    // Drains all pending requests first, and sleeps only when there were none, so a burst is
    // worked through without pauses between requests.
    while (!stop_.load()) {
      uint32_t size = 0;
      bool any = false;
      while (requests_.read(scratch_.data(), size)) {
        any = true;
        std::lock_guard<std::mutex> lock(workMutex_);
        iface_->work(handle_, &Worker::respondLater, this, size, scratch_.data());
      }
      if (!any) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  LV2_Worker_Schedule schedule_{};
  LV2_Handle handle_ = nullptr;
  const LV2_Worker_Interface* iface_ = nullptr;
  MessageRing requests_, responses_;
  std::vector<uint8_t> scratch_, audio_;
  std::mutex workMutex_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Other is for optional ports and CV ports. They are wired to scratch memory and otherwise left
// unused.
enum class PortKind { AudioIn, AudioOut, ControlIn, ControlOut, AtomIn, AtomOut, Other };

// initial seeds the shared control value and every instance's port value. minimum and maximum
// bound setParameter and restored numbers.
struct PortPlan {
  uint32_t index = 0;
  PortKind kind = PortKind::Other;
  std::string symbol, name;
  float minimum = 0, maximum = 1, initial = 0;
};

// The plug-in's own LV2 UI through suil, embedded as an X11 UI (suil wraps other toolkits
// where Debian's suil has the wrapper). Values flow both ways through the shared atomics.
class Lv2View : public EffectView {
 public:
  // values_ is the effect's array, indexed by port number. The view holds only a pointer to it.
  Lv2View(std::atomic<float>* values, std::vector<std::pair<uint32_t, bool>> controls)
      : values_(values), controls_(std::move(controls)) {
    for (auto& c : controls_) sent_.push_back(values_[c.first].load() + 1.0f);  // all unsent
  }
  // The UI instance is freed before its suil host, and the X display connection is closed last.
  ~Lv2View() override {
    if (instance_) suil_instance_free(instance_);
    if (host_) suil_host_free(host_);
    if (display_) XCloseDisplay(display_);
  }
  bool open(const LilvPlugin* plugin, const LilvUI* ui, const char* uiType, uintptr_t parent,
            const LV2_Feature* const* shared, int& width, int& height) {
    // write receives the UI's edits. index always answers with an invalid index, so a UI cannot
    // look ports up by symbol.
    host_ = suil_host_new(&Lv2View::write, &Lv2View::index, nullptr, nullptr);
    resize_.handle = this;
    // A UI that calls resize records the size it wants in width_ and height_. open() reports them
    // after instantiation.
    resize_.ui_resize = [](LV2UI_Feature_Handle h, int w, int hh) {
      auto* v = static_cast<Lv2View*>(h);
      v->width_ = w;
      v->height_ = hh;
      return 0;
    };
    std::vector<const LV2_Feature*> features;
    // Copies the instance's features without their terminator, so the UI features can be appended
    // before a new one.
    for (auto f = shared; *f; ++f) features.push_back(*f);
    parentFeature_ = {LV2_UI__parent, reinterpret_cast<void*>(parent)};
    resizeFeature_ = {LV2_UI__resize, &resize_};
    // Offered with no data, as a flag that the host calls the UI's idle interface.
    idleFeature_ = {LV2_UI__idleInterface, nullptr};
    features.push_back(&parentFeature_);
    features.push_back(&resizeFeature_);
    features.push_back(&idleFeature_);
    features.push_back(nullptr);
    // lilv_file_uri_parse returns allocated file paths. They are needed only for the instantiation
    // call and are freed right after it.
    char* bundle = lilv_file_uri_parse(lilv_node_as_uri(lilv_ui_get_bundle_uri(ui)), nullptr);
    char* binary = lilv_file_uri_parse(lilv_node_as_uri(lilv_ui_get_binary_uri(ui)), nullptr);
    instance_ = suil_instance_new(
        host_, this, LV2_UI__X11UI, lilv_node_as_uri(lilv_plugin_get_uri(plugin)),
        lilv_node_as_uri(lilv_ui_get_uri(ui)), uiType, bundle, binary, features.data());
    lilv_free(bundle);
    lilv_free(binary);
    if (!instance_) return false;
    // idle_ stays null for a UI without an idle interface, and idle() then skips that call.
    idle_ = static_cast<const LV2UI_Idle_Interface*>(
        suil_instance_extension_data(instance_, LV2_UI__idleInterface));
    // A UI that did not ask for a size: the size of the window it made.
    if ((width_ <= 0 || height_ <= 0) && (display_ = XOpenDisplay(nullptr))) {
      XWindowAttributes a{};
      // For an X11 UI, suil's widget is the window ID itself.
      if (XGetWindowAttributes(display_, ::Window(uintptr_t(suil_instance_get_widget(instance_))),
                               &a)) {
        width_ = a.width;
        height_ = a.height;
      }
    }
    width = width_;
    height = height_;
    // The first call sends every control, since each sent_ entry starts out different from its
    // value.
    idle();
    return true;
  }
  // Sends only the values changed since they were last sent, as float port events. For example, a
  // gain set to 0.5 by the host goes out once, and not again until it changes.
  void idle() override {
    for (size_t i = 0; i < controls_.size(); ++i) {
      const float v = values_[controls_[i].first].load();
      if (v == sent_[i]) continue;
      sent_[i] = v;
      suil_instance_port_event(instance_, controls_[i].first, sizeof v, 0, &v);
    }
    if (idle_ && idle_->idle) idle_->idle(suil_instance_get_handle(instance_));
  }

 private:
  static void write(SuilController c, uint32_t port, uint32_t size, uint32_t protocol,
                    const void* buffer) {
    auto* v = static_cast<Lv2View*>(c);
    // Only plain float writes (protocol 0) are taken; any other protocol or size is dropped.
    if (protocol != 0 || size != sizeof(float)) return;
    for (size_t i = 0; i < v->controls_.size(); ++i) {
      // Writes to output ports are ignored. A write to an input lands in the shared value, which
      // the audio thread copies into the port at its next block.
      if (v->controls_[i].first != port || !v->controls_[i].second) continue;
      const float value = *static_cast<const float*>(buffer);
      v->values_[port].store(value);
      v->sent_[i] = value;  // the view knows it already
    }
  }
  static uint32_t index(SuilController, const char*) { return LV2UI_INVALID_PORT_INDEX; }

  std::atomic<float>* values_;
  std::vector<std::pair<uint32_t, bool>> controls_;  // port index, is an input
  std::vector<float> sent_;
  SuilHost* host_ = nullptr;
  SuilInstance* instance_ = nullptr;
  const LV2UI_Idle_Interface* idle_ = nullptr;
  LV2UI_Resize resize_{};
  LV2_Feature parentFeature_{}, resizeFeature_{}, idleFeature_{};
  Display* display_ = nullptr;
  int width_ = 0, height_ = 0;
};

class Lv2Effect : public Effect {
 public:
  // The atom type IDs are mapped once here, so resetAtom on the audio thread never calls the
  // mutex-guarded map.
  Lv2Effect(LilvWorld* world, UridMap& urids, const LilvPlugin* plugin, double sampleRate,
            uint32_t maxBlock)
      : world_(world),
        urids_(urids),
        plugin_(plugin),
        features_(urids, maxBlock, float(sampleRate)),
        maxBlock_(maxBlock),
        sampleRate_(sampleRate) {
    atomChunk_ = urids.map(LV2_ATOM__Chunk);
    atomSequence_ = urids.map(LV2_ATOM__Sequence);
  }
  // The workers go first, then each instance is deactivated and freed. This also covers a setUp
  // that failed part way, since every instance made was recorded.
  ~Lv2Effect() override {
    workers_.clear();  // no work() on a freed instance
    for (LilvInstance* i : instances_) {
      lilv_instance_deactivate(i);
      lilv_instance_free(i);
    }
  }

  // Must succeed before any other call. On false, error says why, and the caller drops the effect.
  bool setUp(LoadError& error) {
    Nodes n(world_);
    LilvNodes* required = lilv_plugin_get_required_features(plugin_);
    LILV_FOREACH(nodes, it, required) {
      const char* uri = lilv_node_as_uri(lilv_nodes_get(required, it));
      if (!features_.provides(uri)) {
        error = {LoadError::NotLoadable, std::string("the plug-in requires the feature ") + uri +
                                             ", which this host does not provide"};
        lilv_nodes_free(required);
        return false;
      }
    }
    lilv_nodes_free(required);

    const uint32_t count = lilv_plugin_get_num_ports(plugin_);
    std::vector<float> mins(count), maxs(count), defs(count);
    // lilv leaves NaN where a port gives no minimum, maximum or default. The fallbacks below are
    // 0, 1 and the minimum.
    lilv_plugin_get_port_ranges_float(plugin_, mins.data(), maxs.data(), defs.data());
    uint32_t audioIn = 0, audioOut = 0;
    for (uint32_t i = 0; i < count; ++i) {
      const LilvPort* port = lilv_plugin_get_port_by_index(plugin_, i);
      PortPlan p;
      p.index = i;
      p.symbol = lilv_node_as_string(lilv_port_get_symbol(plugin_, port));
      LilvNode* name = lilv_port_get_name(plugin_, port);
      p.name = name ? lilv_node_as_string(name) : p.symbol;
      lilv_node_free(name);
      const bool in = lilv_port_is_a(plugin_, port, n.input);
      if (lilv_port_is_a(plugin_, port, n.audio)) {
        p.kind = in ? PortKind::AudioIn : PortKind::AudioOut;
        (in ? audioIn : audioOut)++;
      } else if (lilv_port_is_a(plugin_, port, n.control)) {
        p.kind = in ? PortKind::ControlIn : PortKind::ControlOut;
        p.minimum = std::isnan(mins[i]) ? 0 : mins[i];
        p.maximum = std::isnan(maxs[i]) ? 1 : maxs[i];
        p.initial = std::isnan(defs[i]) ? p.minimum : defs[i];
      } else if (lilv_port_is_a(plugin_, port, n.atom)) {
        p.kind = in ? PortKind::AtomIn : PortKind::AtomOut;
      } else if (!lilv_port_has_property(plugin_, port, n.optional) &&
                 !lilv_port_is_a(plugin_, port, n.cv)) {
        error = {LoadError::NotLoadable,
                 "the plug-in has port \"" + p.symbol + "\" of a kind this host does not know"};
        return false;
      }
      ports_.push_back(p);
    }
    // Stereo plug-ins get both channels; a mono one runs once per channel, each instance on
    // its own channel, as hosts run mono LV2 on stereo tracks.
    if (audioIn < 1 || audioOut < 1) {
      error = {LoadError::Refused, "the plug-in has no audio input or no audio output"};
      return false;
    }
    // For example, 1 input and 1 output make two instances, while 2 in and 2 out, or 1 in and 2
    // out, make one.
    const size_t instanceCount = (audioIn == 1 && audioOut == 1) ? 2 : 1;

    uint32_t latencyPort = 0;
    hasLatency_ = lilv_plugin_has_latency(plugin_);
    if (hasLatency_) latencyPort = lilv_plugin_get_latency_port_index(plugin_);

    values_ = std::make_unique<std::atomic<float>[]>(count);
    portValues_.assign(instanceCount, std::vector<float>(count, 0.0f));
    // The first maxBlock floats back Other ports. The second half is the sink for audio outputs
    // beyond the second.
    scratch_.assign(maxBlock_ * 2, 0.0f);
    // Feeds any audio input beyond the second.
    silence_.assign(maxBlock_, 0.0f);
    for (const PortPlan& p : ports_) {
      values_[p.index].store(p.initial);
      for (auto& v : portValues_) v[p.index] = p.initial;
    }
    atoms_.resize(instanceCount);
    // All workers and their features are made before any instance, so workerFeatures_ no longer
    // grows and the feature addresses handed out stay valid.
    for (size_t k = 0; k < instanceCount; ++k) {
      workers_.push_back(std::make_unique<Worker>());
      workerFeatures_.push_back({LV2_WORKER__schedule, workers_.back()->feature()});
    }
    for (size_t k = 0; k < instanceCount; ++k) {
      instanceFeatures_.push_back(features_.withWorker(&workerFeatures_[k]));
      LilvInstance* inst =
          lilv_plugin_instantiate(plugin_, sampleRate_, instanceFeatures_.back().data());
      if (!inst) {
        error = {LoadError::NotLoadable, "the plug-in could not be instantiated"};
        return false;
      }
      instances_.push_back(inst);
      // The worker interface is null for plug-ins without one. attach then starts no thread.
      workers_[k]->attach(lilv_instance_get_handle(inst),
                          static_cast<const LV2_Worker_Interface*>(
                              lilv_instance_get_extension_data(inst, LV2_WORKER__interface)));
      for (const PortPlan& p : ports_) {
        switch (p.kind) {
          case PortKind::ControlIn:
          case PortKind::ControlOut:
            // Control ports read and write the instance's own copy, which process() refreshes from
            // values_ before each run.
            lilv_instance_connect_port(inst, p.index, &portValues_[k][p.index]);
            break;
          case PortKind::AtomIn:
          case PortKind::AtomOut: {
            atoms_[k].push_back({p.index, p.kind == PortKind::AtomOut,
                                 std::vector<uint64_t>(kAtomCapacity / 8, 0)});
            break;
          }
          case PortKind::Other:
            lilv_instance_connect_port(inst, p.index, scratch_.data());
            break;
          default:
            break;  // audio: connected per block
        }
      }
      // Connected only after every buffer of this instance has been added, so the addresses given
      // are final.
      for (AtomBuffer& a : atoms_[k]) {
        resetAtom(a);
        lilv_instance_connect_port(inst, a.index, a.storage.data());
      }
    }
    // Saving uses the first instance only, while a restore is applied to every instance.
    stateIface_ = static_cast<const LV2_State_Interface*>(
        lilv_instance_get_extension_data(instances_[0], LV2_STATE__interface));
    for (LilvInstance* inst : instances_) lilv_instance_activate(inst);

    // The latency port is written by run(): one block of silence reads it.
    if (hasLatency_) {
      // Runs one real 256-frame block, including the worker delivery, before the effect is
      // returned.
      std::vector<float> a(256, 0.0f), b(256, 0.0f), c(256, 0.0f), d(256, 0.0f);
      process(a.data(), b.data(), c.data(), d.data(), 256);
      const float l = portValues_[0][latencyPort];
      // Only instance 0's value is read. For example, 63.6 gives 64, while NaN, infinity, zero or
      // a negative value give 0.
      latency_ = std::isfinite(l) && l > 0 ? uint32_t(std::lround(l)) : 0;
    }
    return true;
  }

  uint32_t latencySamples() const override { return latency_; }

  bool process(const float* inL, const float* inR, float* outL, float* outR, uint32_t n) override {
    // A restore of the plug-in's own state must not run beside run().
    int idle = 0;
    // compare_exchange_weak may fail spuriously and writes the value it saw into idle, so idle is
    // reset to 0 before each retry. A restore holding 2 keeps this spinning.
    while (!audioBusy_.compare_exchange_weak(idle, 1, std::memory_order_acquire)) {
      idle = 0;
      std::this_thread::yield();
    }
    // Two instances only ever come from a 1-in, 1-out plug-in.
    const bool mono = instances_.size() == 2;
    for (size_t k = 0; k < instances_.size(); ++k) {
      LilvInstance* inst = instances_[k];
      std::vector<float>& v = portValues_[k];
      uint32_t audioIn = 0, audioOut = 0;
      for (const PortPlan& p : ports_) {
        if (p.kind == PortKind::ControlIn) {
          v[p.index] = values_[p.index].load(std::memory_order_relaxed);
        } else if (p.kind == PortKind::AudioIn) {
          // Mono: instance 0 reads the left channel and instance 1 the right. Stereo: the first
          // input reads left, the second right, and any further ones get silence. Outputs are
          // routed the same way, with extra outputs going to scratch.
          const float* src = mono           ? (k == 0 ? inL : inR)
                             : audioIn == 0 ? inL
                             : audioIn == 1 ? inR
                                            : silence_.data();
          // Reconnected every block, since the caller's buffers may differ from call to call.
          lilv_instance_connect_port(inst, p.index, const_cast<float*>(src));
          ++audioIn;
        } else if (p.kind == PortKind::AudioOut) {
          float* dst = mono            ? (k == 0 ? outL : outR)
                       : audioOut == 0 ? outL
                       : audioOut == 1 ? outR
                                       : scratch_.data() + maxBlock_;
          lilv_instance_connect_port(inst, p.index, dst);
          ++audioOut;
        }
      }
      // Before every run, inputs become empty sequences and outputs advertise their full capacity.
      for (AtomBuffer& a : atoms_[k]) resetAtom(a);
      tInRun = true;
      lilv_instance_run(inst, n);
      tInRun = false;
      // Responses from this instance's worker reach it right after its own run.
      workers_[k]->deliver();
      // A plug-in with a single output sends it on both channels.
      if (!mono && audioOut == 1) std::memcpy(outR, outL, n * sizeof(float));
    }
    // Output controls are published from instance 0 only.
    for (const PortPlan& p : ports_)
      if (p.kind == PortKind::ControlOut)
        values_[p.index].store(portValues_[0][p.index], std::memory_order_relaxed);
    audioBusy_.store(0, std::memory_order_release);
    return true;
  }

  // Tries each UI that suil can embed in an X11 parent, and the first that opens is kept. The
  // result is null when none opens.
  std::unique_ptr<EffectView> createView(uintptr_t parent, int& width, int& height) override {
    LilvNode* x11 = lilv_new_uri(world_, LV2_UI__X11UI);
    LilvUIs* uis = lilv_plugin_get_uis(plugin_);
    std::unique_ptr<Lv2View> view;
    std::vector<std::pair<uint32_t, bool>> controls;
    for (const PortPlan& p : ports_)
      if (p.kind == PortKind::ControlIn || p.kind == PortKind::ControlOut)
        controls.push_back({p.index, p.kind == PortKind::ControlIn});
    LILV_FOREACH(uis, it, uis) {
      const LilvUI* ui = lilv_uis_get(uis, it);
      const LilvNode* type = nullptr;
      if (!lilv_ui_is_supported(ui, suil_ui_supported, x11, &type)) continue;
      auto candidate = std::make_unique<Lv2View>(values_.get(), controls);
      // The UI gets instance 0's features, so it shares that instance's URID map, state paths and
      // worker.
      if (candidate->open(plugin_, ui, lilv_node_as_uri(type), parent, instanceFeatures_[0].data(),
                          width, height)) {
        view = std::move(candidate);
        break;
      }
    }
    lilv_uis_free(uis);
    lilv_node_free(x11);
    return view;
  }

  // The list's order, control inputs in port order, is the index setParameter expects.
  std::vector<Parameter> parameters() const override {
    std::vector<Parameter> out;
    for (const PortPlan& p : ports_)
      if (p.kind == PortKind::ControlIn)
        out.push_back({p.symbol, p.name, p.minimum, p.maximum, values_[p.index].load()});
    return out;
  }

  // index counts control inputs only. For example, with ports gain (input), meter (output) and mix
  // (input), index 1 is mix. An index past the last does nothing, and the value is clamped to the
  // port's range.
  void setParameter(size_t index, float value) override {
    size_t k = 0;
    for (const PortPlan& p : ports_) {
      if (p.kind != PortKind::ControlIn) continue;
      if (k++ == index) {
        values_[p.index].store(std::clamp(value, p.minimum, p.maximum));
        return;
      }
    }
  }

  // Each control input goes in as a number under its port symbol, then the first instance's own
  // properties go in as data under their key URIs.
  FullState fullState() override {
    FullState state;
    for (const PortPlan& p : ports_)
      if (p.kind == PortKind::ControlIn) state[p.symbol].number = values_[p.index].load();
    if (stateIface_ && stateIface_->save) {
      // store() writes into this map and refuses any call made while it is null.
      saving_ = &state;
      stateIface_->save(lilv_instance_get_handle(instances_[0]), &Lv2Effect::store, this,
                        LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, instanceFeatures_[0].data());
      saving_ = nullptr;
    }
    return state;
  }

  // Numbers are applied first. Missing, data-typed or non-finite entries are skipped, and the rest
  // are clamped. The plug-in's own restore then runs on every instance with the same state, while
  // audioBusy_ holds 2, so no block runs beside it. Work scheduled during the restore runs at
  // once, since tInRun is false here.
  void setFullState(const FullState& state) override {
    for (const PortPlan& p : ports_) {
      if (p.kind != PortKind::ControlIn) continue;
      auto it = state.find(p.symbol);
      if (it != state.end() && !it->second.isData && std::isfinite(it->second.number))
        values_[p.index].store(std::clamp(float(it->second.number), p.minimum, p.maximum));
    }
    if (!stateIface_ || !stateIface_->restore) return;
    // Set before the wait, so retrieve() finds the state as soon as restore calls it.
    restoring_ = &state;
    int idle = 0;
    while (!audioBusy_.compare_exchange_weak(idle, 2, std::memory_order_acquire)) {
      idle = 0;
      std::this_thread::yield();
    }
    for (size_t k = 0; k < instances_.size(); ++k)
      stateIface_->restore(lilv_instance_get_handle(instances_[k]), &Lv2Effect::retrieve, this,
                           LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, instanceFeatures_[k].data());
    audioBusy_.store(0, std::memory_order_release);
    restoring_ = nullptr;
  }

 private:
  struct AtomBuffer {
    uint32_t index;
    bool output;
    std::vector<uint64_t> storage;  // 8-byte aligned
  };
  // An output becomes a Chunk whose size advertises the room after its header, 8192 - 8 = 8184
  // bytes. An input becomes an empty Sequence with a frame-based time unit.
  void resetAtom(AtomBuffer& a) {
    auto* seq = reinterpret_cast<LV2_Atom_Sequence*>(a.storage.data());
    if (a.output) {
      seq->atom.size = kAtomCapacity - sizeof(LV2_Atom);
      seq->atom.type = atomChunk_;
    } else {
      seq->atom.size = sizeof(LV2_Atom_Sequence_Body);
      seq->atom.type = atomSequence_;
      seq->body.unit = 0;
      seq->body.pad = 0;
    }
  }

  // A state property travels as data: its type URI, a NUL byte, then the value's bytes.
  static LV2_State_Status store(LV2_State_Handle h, uint32_t key, const void* value, size_t size,
                                uint32_t type, uint32_t) {
    // For example, a float property becomes the Float type URI, its NUL, then the value's 4 bytes.
    auto* self = static_cast<Lv2Effect*>(h);
    const char* keyUri = self->urids_.unmap(key);
    const char* typeUri = self->urids_.unmap(type);
    // Unknown key or type IDs fail, as does any call made outside fullState().
    if (!keyUri || !typeUri || !self->saving_) return LV2_STATE_ERR_UNKNOWN;
    StateValue v;
    v.isData = true;
    v.data.assign(typeUri, typeUri + std::strlen(typeUri) + 1);
    const auto* bytes = static_cast<const uint8_t*>(value);
    v.data.insert(v.data.end(), bytes, bytes + size);
    (*self->saving_)[keyUri] = std::move(v);
    return LV2_STATE_SUCCESS;
  }
  // Splits the entry at its first NUL into the type URI, mapped back to an ID, and the value. The
  // returned pointer points into the caller's state, which lives through the whole restore. A
  // number entry, or data with no NUL, reads as a missing key.
  static const void* retrieve(LV2_State_Handle h, uint32_t key, size_t* size, uint32_t* type,
                              uint32_t* flags) {
    auto* self = static_cast<Lv2Effect*>(h);
    const char* keyUri = self->urids_.unmap(key);
    if (!keyUri || !self->restoring_) return nullptr;
    auto it = self->restoring_->find(keyUri);
    if (it == self->restoring_->end() || !it->second.isData) return nullptr;
    const auto& d = it->second.data;
    auto nul = std::find(d.begin(), d.end(), uint8_t(0));
    if (nul == d.end()) return nullptr;
    const std::string typeUri(d.begin(), nul);
    const uint8_t* value = d.data() + (nul - d.begin()) + 1;
    const size_t valueSize = size_t(d.end() - nul - 1);
    // Plug-ins read text values as C strings: one from a state text that lacks its closing NUL
    // would have them read past the value, so it is left out (the plug-in keeps its own).
    const bool text = typeUri == LV2_ATOM__String || typeUri == LV2_ATOM__Path ||
                      typeUri == LV2_ATOM__URI;
    if (text && (valueSize == 0 || value[valueSize - 1] != 0)) return nullptr;
    *type = self->urids_.map(typeUri.c_str());
    *size = valueSize;
    // Every value is flagged POD and portable, matching the flags it was saved with.
    if (flags) *flags = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;
    return value;
  }

  LilvWorld* world_;
  UridMap& urids_;
  const LilvPlugin* plugin_;
  Features features_;
  uint32_t maxBlock_;
  double sampleRate_;
  LV2_URID atomChunk_ = 0, atomSequence_ = 0;
  std::vector<PortPlan> ports_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<LV2_Feature> workerFeatures_;
  std::vector<std::vector<const LV2_Feature*>> instanceFeatures_;
  std::vector<LilvInstance*> instances_;
  std::unique_ptr<std::atomic<float>[]> values_;  // control values shared by the two threads
  std::vector<std::vector<float>> portValues_;    // per instance, audio thread only
  std::vector<std::vector<AtomBuffer>> atoms_;
  std::vector<float> scratch_, silence_;
  std::atomic<int> audioBusy_{0};  // 0 idle, 1 running a block, 2 restoring state
  const LV2_State_Interface* stateIface_ = nullptr;
  FullState* saving_ = nullptr;
  const FullState* restoring_ = nullptr;
  bool hasLatency_ = false;
  uint32_t latency_ = 0;
};

// The plug-in list is read once, when the world is built.
class Lv2Service : public EffectService {
 public:
  Lv2Service() : world_(lilv_world_new()) { lilv_world_load_all(world_); }
  // The effects it loaded point into the world: they go first (EffectService).
  ~Lv2Service() override { lilv_world_free(world_); }
  Lv2Service(const Lv2Service&) = delete;
  Lv2Service& operator=(const Lv2Service&) = delete;

  // Plug-ins lacking an audio input or an audio output are skipped. Those taking MIDI go to the
  // music list, and plain effects then music are joined, each in lilv's order.
  std::vector<EffectInfo> effects() override {
    Nodes n(world_);
    std::vector<EffectInfo> plain, music;
    const LilvPlugins* all = lilv_world_get_all_plugins(world_);
    LILV_FOREACH(plugins, it, all) {
      const LilvPlugin* p = lilv_plugins_get(all, it);
      if (lilv_plugin_get_num_ports_of_class(p, n.audio, n.input, nullptr) < 1 ||
          lilv_plugin_get_num_ports_of_class(p, n.audio, n.output, nullptr) < 1)
        continue;  // instruments and analysers are not effects
      const bool events = takesMidi(p, n);
      EffectInfo info;
      info.id = lilv_node_as_uri(lilv_plugin_get_uri(p));
      info.type = events ? EffectType::MusicEffect : EffectType::Effect;
      LilvNode* name = lilv_plugin_get_name(p);
      info.name = name ? lilv_node_as_string(name) : "";
      lilv_node_free(name);
      info.manufacturer = manufacturer(p, n);
      (events ? music : plain).push_back(std::move(info));
    }
    plain.insert(plain.end(), music.begin(), music.end());
    return plain;
  }

  // A failing setUp leaves error filled, and the partly built effect is destroyed on return.
  std::unique_ptr<Effect> load(const EffectInfo& info, double sampleRate, uint32_t maxBlock,
                               LoadError& error) override {
    LilvNode* uri = lilv_new_uri(world_, info.id.c_str());
    const LilvPlugin* p = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world_), uri);
    lilv_node_free(uri);
    if (!p) {
      error = {LoadError::NotLoadable, "the plug-in " + info.id + " is not installed"};
      return nullptr;
    }
    // Every effect shares this service's URID map, so IDs mean the same across instances and UIs.
    auto effect = std::make_unique<Lv2Effect>(world_, urids_, p, sampleRate, maxBlock);
    if (!effect->setUp(error)) return nullptr;
    return effect;
  }

 private:
  // MIDI input: an atom port that supports MIDI events, or an old-style event port. Atom ports
  // for other messages (DPF's state and time ports) do not make a music effect.
  static bool takesMidi(const LilvPlugin* p, const Nodes& n) {
    // Only input ports are examined.
    const uint32_t count = lilv_plugin_get_num_ports(p);
    for (uint32_t i = 0; i < count; ++i) {
      const LilvPort* port = lilv_plugin_get_port_by_index(p, i);
      if (!lilv_port_is_a(p, port, n.input)) continue;
      if (lilv_port_is_a(p, port, n.event)) return true;
      if (lilv_port_is_a(p, port, n.atom) && lilv_port_supports_event(p, port, n.midiEvent))
        return true;
    }
    return false;
  }

  // The project's name, else the author's.
  std::string manufacturer(const LilvPlugin* p, const Nodes& n) {
    // The project's doap:name is used when found. The author's name is used only when that gives
    // nothing, so the result may be empty.
    std::string out;
    if (LilvNode* project = lilv_plugin_get_project(p)) {
      if (LilvNode* name = lilv_world_get(world_, project, n.doapName, nullptr)) {
        out = lilv_node_as_string(name);
        lilv_node_free(name);
      }
      lilv_node_free(project);
    }
    if (out.empty()) {
      if (LilvNode* author = lilv_plugin_get_author_name(p)) {
        out = lilv_node_as_string(author);
        lilv_node_free(author);
      }
    }
    return out;
  }

  LilvWorld* world_;
  UridMap urids_;
};

}  // namespace

// The LV2 service is the only implementation returned here.
std::unique_ptr<EffectService> createEffectService() { return std::make_unique<Lv2Service>(); }

}  // namespace tiralo::effects
