/*
 * Runs one VST 3 effect as a helper process. Scan mode prints the bundle's effect classes as a
 * JSON array. Run mode loads one class, sets it up for 32-bit stereo realtime processing and
 * prints READY; it then processes audio blocks on a detached thread while the main thread runs the
 * event loop. The threads meet through globals: controller edits reach the audio thread through
 * gEdits, commands and processor-side parameter values go back as tasks posted to gLoop, and
 * gStateDirty decides when the open editor reports a new state.
 */
#include "vst3host/Vst3Host.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "pluginhost/Base64.h"
#include "pluginhost/FrameReader.h"
#include "pluginhost/Protocol.h"
#include "vst3host/HostObjects.h"
#include "vst3host/Module.h"
#include "vst3host/PendingEdits.h"
#include "vst3host/PlugProvider.h"
#include "vst3host/StateContainer.h"

namespace tiralo::vst3host {

using namespace tiralo::vst3;
using nlohmann::json;
using pluginhost::fail;
using pluginhost::note;

namespace {

constexpr const char* kUsage = "usage: scan <bundle> | run <bundle> <key> <sampleRate>";
// Each ParameterChanges is pre-sized for this many distinct parameters per block.
constexpr size_t kParameterCapacity = 256;
constexpr uint32_t kStateCheckMs = 2000;
// The fallback size is used when the view reports no size, or a side shorter than kMinViewSide.
constexpr int kFallbackWidth = 480, kFallbackHeight = 320, kMinViewSide = 50;

// The text itself when it is valid UTF-8, else the empty string.
std::string utf8OrEmpty(const std::string& text) {
  std::string out;
  // The serialisation serves only as a test and its output is discarded: text that cannot be
  // serialised becomes the empty string.
  return pluginhost::serialize(json(text), out) ? text : std::string();
}

// ---- process-wide objects of run mode (never torn down)

std::unique_ptr<Module> gModule;
std::unique_ptr<PlugProvider> gProvider;
// Borrowed from gProvider, which holds the reference. gController is borrowed the same way and
// stays null for an effect without a controller.
v3_component** gComponent = nullptr;
Ref<v3_audio_processor> gProcessor;
v3_edit_controller** gController = nullptr;
std::string gName;
// Filled on the main thread by performEdit and drained by the audio thread once per block.
PendingEdits gEdits;
// Set by edits, restarts and editor closing; cleared only by sendStateIfChanged.
std::atomic<bool> gStateDirty{false};
pluginhost::FrameOutput gStdout(1);  // holds gStdoutLock
std::unique_ptr<ui::EventLoop> gLoop;
// Created once in setUp and kept for the rest of the process.
HostApplication* host = nullptr;

// ---- ComponentHandler

class ComponentHandler {
 public:
  // The table pointer must be the first word, since the effect calls through the object pointer.
  ComponentHandler() : vtable_(&kVtable) {}
  v3_component_handler** handler() { return reinterpret_cast<v3_component_handler**>(this); }

 private:
  // Answers FUnknown and the handler interface with the object itself; every other id gets null.
  static v3_result V3_API queryInterface(void* self, const v3_tuid iid, void** obj) {
    if (sameId(iid, v3_funknown_iid) || sameId(iid, v3_component_handler_iid)) {
      *obj = self;
      return V3_OK;
    }
    *obj = nullptr;
    return V3_NO_INTERFACE;
  }
  // The handler is a global that lives as long as the process, so reference counts are ignored and
  // a constant is returned.
  static uint32_t V3_API ref(void*) { return 1000; }
  static uint32_t V3_API unref(void*) { return 1000; }
  static v3_result V3_API beginEdit(void*, v3_param_id) { return V3_OK; }
  // The edit reaches the processor at offset 0 of the next block the audio thread locks gEdits
  // for. Marking the state dirty lets the editor's timer report it.
  static v3_result V3_API performEdit(void*, v3_param_id id, double value) {
    gEdits.add(id, value);
    gStateDirty.store(true);
    return V3_OK;
  }
  static v3_result V3_API endEdit(void*, v3_param_id) { return V3_OK; }
  // The restart flags are ignored; a restart only marks the state as changed.
  static v3_result V3_API restartComponent(void*, int32_t) {
    gStateDirty.store(true);
    return V3_OK;
  }
  static constexpr Vtable<v3_component_handler> kVtable = {
      {queryInterface, ref, unref}, {beginEdit, performEdit, endEdit, restartComponent}};
  // Read by the effect through the object pointer (the ABI's first word), never by name.
  [[maybe_unused]] const Vtable<v3_component_handler>* vtable_;
};

ComponentHandler gComponentHandler;

// ---- state

std::string encodeState() {
  // Results are not checked. A part that writes nothing is stored with length 0, as is the
  // controller part when there is no controller.
  MemoryStream component, controller;
  if (gComponent) v3_cpp_obj(gComponent)->get_state(gComponent, component.stream());
  if (gController) v3_cpp_obj(gController)->get_state(gController, controller.stream());
  const auto bytes = buildStateContainer(component.data(), controller.data());
  return pluginhost::base64Encode(bytes.data(), bytes.size());
}

void restoreState(const std::string& text) {
  const auto bytes = pluginhost::base64Decode(text);
  // An undecodable text or one shorter than the container header is rejected here, and the effect
  // keeps its current state.
  if (!bytes || bytes->size() < 12) {
    note("WARN state could not be read; the plugin keeps its own");
    return;
  }
  StateParts parts;
  switch (parseStateContainer(*bytes, parts)) {
    case StateParse::Unreadable:
      note("WARN state could not be read; the plugin keeps its own");
      return;
    case StateParse::Foreign:
      note("WARN state is not a VST3 state from this host");
      return;
    case StateParse::Truncated:
      note("WARN state is truncated");
      return;
    case StateParse::Ok:
      break;
  }
  // The component's bytes serve twice: first the component's own state, then the controller's copy
  // of it.
  MemoryStream component(parts.component, parts.componentSize);
  if (gComponent) v3_cpp_obj(gComponent)->set_state(gComponent, component.stream());
  if (gController) {
    // set_state has moved the stream to its end, so it must be rewound before the controller reads
    // the same bytes.
    component.rewind();
    v3_cpp_obj(gController)->set_component_state(gController, component.stream());
    // An empty controller part is not passed on, so the controller keeps what set_component_state
    // gave it.
    if (parts.controllerSize != 0) {
      MemoryStream controller(parts.controller, parts.controllerSize);
      v3_cpp_obj(gController)->set_state(gController, controller.stream());
    }
  }
}

// ---- editor

// The IPlugFrame handed to the view; on Linux it also serves the view's run loop (fd and
// timer handlers on the main loop).
class PlugFrame {
 public:
  // Each face carries its table and a back-pointer, so a call through either interface pointer
  // finds this PlugFrame.
  PlugFrame() : frame_{&kFrameVtable, this}, runLoop_{&kRunLoopVtable, this} {}
  v3_plugin_frame** frame() { return reinterpret_cast<v3_plugin_frame**>(&frame_); }
  void setWindow(ui::Window* window) { window_ = window; }
  // Handlers a view left registered when it went away stop being served (and are released).
  void dropHandlers() {
    // Each entry holds one reference taken at registration, so every entry gets one release.
    for (auto& [handler, id] : fdHandlers_) {
      gLoop->unwatchFd(id);
      release(handler);
    }
    for (auto& [handler, id] : timers_) {
      gLoop->removeTimer(id);
      release(handler);
    }
    fdHandlers_.clear();
    timers_.clear();
  }

 private:
  // One interface pointer: its table, then the frame it belongs to.
  template <class I>
  struct Face {
    const Vtable<I>* vtable;
    PlugFrame* owner;
  };
  // Valid only for the frame_ face; fromRunLoop is the counterpart for runLoop_.
  static PlugFrame* fromFrame(void* self) {
    return static_cast<Face<v3_plugin_frame>*>(self)->owner;
  }
  static PlugFrame* fromRunLoop(void* self) { return static_cast<Face<v3_run_loop>*>(self)->owner; }
  // Both faces answer the same queries, so a view that asks the frame for the run loop gets the
  // runLoop_ face.
  static v3_result query(PlugFrame* f, const v3_tuid iid, void** obj) {
    if (sameId(iid, v3_funknown_iid) || sameId(iid, v3_plugin_frame_iid)) {
      *obj = &f->frame_;
      return V3_OK;
    }
    if (sameId(iid, v3_run_loop_iid)) {
      *obj = &f->runLoop_;
      return V3_OK;
    }
    *obj = nullptr;
    return V3_NO_INTERFACE;
  }
  static v3_result V3_API frameQuery(void* self, const v3_tuid iid, void** obj) {
    return query(fromFrame(self), iid, obj);
  }
  static v3_result V3_API runLoopQuery(void* self, const v3_tuid iid, void** obj) {
    return query(fromRunLoop(self), iid, obj);
  }
  // The frame lives inside the editor, so its lifetime does not follow reference counts.
  static uint32_t V3_API ref(void*) { return 1000; }
  static uint32_t V3_API unref(void*) { return 1000; }

  // The window takes the new size, then on_size tells the view. A rect of {0, 0, 600, 400} gives
  // 600 by 400.
  static v3_result V3_API resizeView(void* self, v3_plugin_view** view, v3_view_rect* rect) {
    PlugFrame* f = fromFrame(self);
    if (!f->window_ || !rect) return V3_INVALID_ARG;
    f->window_->setContentSize(rect->right - rect->left, rect->bottom - rect->top);
    if (view) v3_cpp_obj(view)->on_size(view, rect);
    return V3_OK;
  }

  // The handler is referenced while it is registered and released on unregistering or in
  // dropHandlers. The multimap lets one handler watch several descriptors.
  static v3_result V3_API registerEventHandler(void* self, v3_event_handler** handler, int fd) {
    PlugFrame* f = fromRunLoop(self);
    if (!handler || fd < 0) return V3_INVALID_ARG;
    addRef(handler);
    const uint64_t id = gLoop->watchFd(
        fd, [handler](int ready) { v3_cpp_obj(handler)->on_fd_is_set(handler, ready); });
    f->fdHandlers_.insert({handler, id});
    return V3_OK;
  }
  // Removes every registration of the handler, with one release for each matching addRef.
  static v3_result V3_API unregisterEventHandler(void* self, v3_event_handler** handler) {
    PlugFrame* f = fromRunLoop(self);
    auto range = f->fdHandlers_.equal_range(handler);
    if (range.first == range.second) return V3_INVALID_ARG;
    for (auto it = range.first; it != range.second; ++it) {
      gLoop->unwatchFd(it->second);
      release(handler);
    }
    f->fdHandlers_.erase(range.first, range.second);
    return V3_OK;
  }
  static v3_result V3_API registerTimer(void* self, v3_timer_handler** handler, uint64_t ms) {
    PlugFrame* f = fromRunLoop(self);
    if (!handler) return V3_INVALID_ARG;
    addRef(handler);
    // The wait is clamped to 32 bits: a request of 5000000000 ms becomes 4294967295.
    const uint64_t id = gLoop->addTimer(uint32_t(ms > 0xffffffffu ? 0xffffffffu : ms),
                                        [handler] { v3_cpp_obj(handler)->on_timer(handler); });
    f->timers_.insert({handler, id});
    return V3_OK;
  }
  static v3_result V3_API unregisterTimer(void* self, v3_timer_handler** handler) {
    PlugFrame* f = fromRunLoop(self);
    auto range = f->timers_.equal_range(handler);
    if (range.first == range.second) return V3_INVALID_ARG;
    for (auto it = range.first; it != range.second; ++it) {
      gLoop->removeTimer(it->second);
      release(handler);
    }
    f->timers_.erase(range.first, range.second);
    return V3_OK;
  }

  static constexpr Vtable<v3_plugin_frame> kFrameVtable = {{frameQuery, ref, unref}, {resizeView}};
  static constexpr Vtable<v3_run_loop> kRunLoopVtable = {
      {runLoopQuery, ref, unref},
      {registerEventHandler, unregisterEventHandler, registerTimer, unregisterTimer}};

  Face<v3_plugin_frame> frame_;
  Face<v3_run_loop> runLoop_;
  ui::Window* window_ = nullptr;
  // Maps each handler to the loop ids registered for it.
  std::multimap<v3_event_handler**, uint64_t> fdHandlers_;
  std::multimap<v3_timer_handler**, uint64_t> timers_;
};

class TVEditor : public ui::WindowDelegate {
 public:
  // An open window is only retitled and raised. Otherwise a view is created and checked for X11,
  // then the window is sized from the view and opened, and the view is attached to its native
  // handle. Each failure releases what was built so far.
  void showWithTitle(const std::string& title) {
    if (_window) {
      _window->setTitle(title);
      bringForward();
      return;
    }
    if (!gController) return;
    Ref<v3_plugin_view> view(v3_cpp_obj(gController)->create_view(gController, kEditorViewType));
    if (!view) {
      note("WARN this plugin has no window");
      return;
    }
    _view = view;
    if (_view->is_platform_type_supported(_view.get(), kPlatformTypeX11) != V3_OK) {
      note("WARN this plugin's window is not for X11");
      _view.reset();
      return;
    }
    v3_view_rect rect{};
    int width = kFallbackWidth, height = kFallbackHeight;
    // Both sides must reach kMinViewSide, otherwise both fall back: a rect of 40 by 300 opens at
    // 480 by 320.
    if (_view->get_size(_view.get(), &rect) == V3_OK && rect.right - rect.left >= kMinViewSide &&
        rect.bottom - rect.top >= kMinViewSide) {
      width = rect.right - rect.left;
      height = rect.bottom - rect.top;
    }
    ui::WindowOptions options;
    options.width = width;
    options.height = height;
    // The window is resizable only when can_resize returns V3_OK.
    options.resizable = _view->can_resize(_view.get()) == V3_OK;
    options.title = title;
    _window = gLoop->createWindow(options, this);
    if (!_window) {
      note("WARN the editor window is not available");
      _view.reset();
      return;
    }
    _frame.setWindow(_window.get());
    // The frame is given before attached, so the view can resize or register run-loop handlers
    // while it attaches.
    _view->set_frame(_view.get(), _frame.frame());
    if (_view->attached(_view.get(), reinterpret_cast<void*>(_window->nativeHandle()),
                        kPlatformTypeX11) != V3_OK) {
      note("WARN the plugin did not attach its window");
      _view->set_frame(_view.get(), nullptr);
      _view.reset();
      _frame.setWindow(nullptr);
      _frame.dropHandlers();
      _window.reset();  // never shown: goes without the closing events
      return;
    }
    _window->centre();
    bringForward();
    gStdout.sendEvent({{"event", "editor"}, {"open", true}});
    // Polls gStateDirty every kStateCheckMs while the window is open; the timer is removed in
    // windowWillClose.
    _watch = gLoop->addTimer(kStateCheckMs, [this] { sendStateIfChanged(); });
  }

  void bringForward() {
    if (_window) _window->bringForward();
  }

  void hide() {
    // Does nothing when no editor window is open.
    if (_window) _window->close();
  }

  void sendStateIfChanged() {
    // The exchange clears the flag before encoding, so an edit made during the encoding sets it
    // again for the next tick.
    if (gStateDirty.exchange(false))
      gStdout.sendEvent({{"event", "state"}, {"state", encodeState()}});
  }

  // Order matters: the timer stops, the view is removed and loses its frame, its leftover handlers
  // are dropped, one final state event is sent, and only then is the window released and the close
  // reported.
  void windowWillClose() override {
    if (_watch) gLoop->removeTimer(_watch);
    _watch = 0;
    if (_view) {
      _view->removed(_view.get());
      _view->set_frame(_view.get(), nullptr);
      _view.reset();
    }
    _frame.dropHandlers();
    // Forces a state event on every close, even when nothing was edited.
    gStateDirty.store(true);
    sendStateIfChanged();
    _frame.setWindow(nullptr);
    _window.reset();
    gStdout.sendEvent({{"event", "editor"}, {"open", false}});
  }

 private:
  std::unique_ptr<ui::Window> _window;
  Ref<v3_plugin_view> _view;
  PlugFrame _frame;
  uint64_t _watch = 0;
};

std::unique_ptr<TVEditor> gEditor;

// Runs on the main loop, where postCommand queues it. A missing or non-string cmd and unknown
// names are ignored.
void handleCommand(const json& command) {
  const auto cmd = command.find("cmd");
  if (cmd == command.end() || !cmd->is_string()) return;
  const std::string name = cmd->get<std::string>();
  if (name == "setState") {
    const auto state = command.find("state");
    if (state != command.end() && state->is_string()) restoreState(state->get<std::string>());
  } else if (name == "getState") {
    const auto id = command.find("id");
    json event = {{"event", "state"}, {"state", encodeState()}};
    // A missing or non-numeric id is answered with id 0.
    event["id"] = id != command.end() && id->is_number() ? *id : json(0);
    gStdout.sendEvent(event);
  } else if (name == "showEditor") {
    const auto title = command.find("title");
    gEditor->showWithTitle(title != command.end() && title->is_string() ? title->get<std::string>()
                                                                        : gName);
  } else if (name == "hideEditor") {
    gEditor->hide();
  }
}

// ---- audio thread

class AudioLoop : public pluginhost::FrameHandler {
 public:
  // Builds everything the process call needs up front: four channel buffers of maxFrames samples
  // each, the bus tables and the process data that points at them.
  explicit AudioLoop(double sampleRate)
      : inputChanges_(kParameterCapacity), outputChanges_(kParameterCapacity) {
    spare_.reserve(64);
    for (auto& c : channels_) c.assign(pluginhost::maxFrames, 0.f);
    prepareBuses(V3_INPUT, inputs_, inputPointers_);
    prepareBuses(V3_OUTPUT, outputs_, outputPointers_);
    context_ = {};
    context_.state = V3_PROCESS_CTX_PLAYING;
    context_.sample_rate = sampleRate;
    data_ = {};
    data_.process_mode = V3_REALTIME;
    data_.symbolic_sample_size = V3_SAMPLE_32;
    data_.num_input_buses = int32_t(inputs_.size());
    data_.num_output_buses = int32_t(outputs_.size());
    data_.inputs = inputs_.empty() ? nullptr : inputs_.data();
    data_.outputs = outputs_.empty() ? nullptr : outputs_.data();
    data_.input_params = inputChanges_.changes();
    data_.output_params = outputChanges_.changes();
    data_.ctx = &context_;
  }

  // block holds n interleaved stereo frames, and n must not exceed maxFrames, the size of the
  // channel buffers.
  void processBlock(float* block, uint32_t n) override {
    float* inL = channels_[0].data();
    float* inR = channels_[1].data();
    float* outL = channels_[2].data();
    float* outR = channels_[3].data();
    deinterleave(block, inL, inR, n);
    inputChanges_.clear();
    // If the main thread holds the lock, the edits wait for a later block. Repeated edits of one
    // id share a queue, and addPoint at offset 0 replaces the value, so (5, 0.2) then (5, 0.7)
    // leaves one point of 0.7.
    if (gEdits.tryTake(spare_)) {
      for (const Edit& e : spare_) inputChanges_.queueFor(e.id)->addPoint(0, e.value);
      spare_.clear();  // keeps its storage: the next exchange hands it back to gEdits
    }
    outputChanges_.clear();
    // Checked on every block; fail ends processing with kExitRefused.
    if (data_.symbolic_sample_size != V3_SAMPLE_32 || data_.num_input_buses < 1 ||
        data_.num_output_buses < 1)
      fail(pluginhost::kExitRefused, "the plugin's stereo buses could not take the audio");
    // Only the first bus of each direction gets the stereo buffers; the channel pointers of other
    // buses stay null.
    point(inputs_[0], inL, inR);
    point(outputs_[0], outL, outR);
    data_.nframes = int32_t(n);
    const v3_result result = gProcessor->process(gProcessor.get(), &data_);
    // Time advances even when the process call fails.
    context_.project_time_in_samples += n;
    context_.continuous_time_in_samples += n;
    // On failure the block keeps its input samples unprocessed, and only the first failure is
    // noted.
    if (result != V3_OK) {
      if (!errorReported_) note("ERROR process " + std::to_string(int32_t(result)));
      errorReported_ = true;
    } else {
      interleave(outL, outR, block, n);
    }
    if (outputChanges_.count() > 0 && gController) forwardOutputChanges();
  }

  // The command is moved into a task, so handleCommand runs on the main loop and not on this
  // thread.
  void postCommand(json&& command) override {
    gLoop->post([command = std::move(command)] { handleCommand(command); });
  }

 private:
  void prepareBuses(int32_t direction, std::vector<v3_audio_bus_buffers>& buses,
                    std::vector<std::vector<float*>>& pointers) {
    // A negative bus count gives no buses.
    const int32_t count = v3_cpp_obj(gComponent)->get_bus_count(gComponent, V3_AUDIO, direction);
    for (int32_t b = 0; b < count; ++b) {
      v3_bus_info info{};
      int32_t channels = 0;
      // A bus whose info cannot be read, or that reports a negative channel count, gets zero
      // channels and a null buffer table.
      if (v3_cpp_obj(gComponent)->get_bus_info(gComponent, V3_AUDIO, direction, b, &info) == V3_OK)
        channels = info.channel_count > 0 ? info.channel_count : 0;
      pointers.emplace_back(size_t(channels), nullptr);
    }
    buses.resize(size_t(count > 0 ? count : 0));
    for (size_t b = 0; b < buses.size(); ++b) {
      buses[b] = {};
      buses[b].num_channels = int32_t(pointers[b].size());
      // The buffer tables point into pointers, which are not resized after this.
      buses[b].channel_buffers_32 = pointers[b].empty() ? nullptr : pointers[b].data();
    }
  }

  // No aliasing between the block and the channel buffers: lets the compiler vectorise.
  static void deinterleave(const float* __restrict block, float* __restrict left,
                           float* __restrict right, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
      left[i] = block[2 * i];
      right[i] = block[2 * i + 1];
    }
  }
  static void interleave(const float* __restrict left, const float* __restrict right,
                         float* __restrict block, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
      block[2 * i] = left[i];
      block[2 * i + 1] = right[i];
    }
  }

  static void point(v3_audio_bus_buffers& bus, float* left, float* right) {
    if (bus.num_channels >= 1) bus.channel_buffers_32[0] = left;
    if (bus.num_channels >= 2) bus.channel_buffers_32[1] = right;
  }

  // Values the processor changed by itself go to the controller on the main thread.
  void forwardOutputChanges() {
    // Only the last point of each queue is sent. A queue for id 9 with points (0, 0.1) and (128,
    // 0.4) gives 0.4.
    std::vector<Edit> records;
    for (int32_t i = 0; i < outputChanges_.count(); ++i) {
      ValueQueue* q = outputChanges_.at(i);
      const int32_t points = q->pointCount();
      double value = 0;
      if (points < 1 || !q->point(points - 1, nullptr, &value)) continue;
      records.push_back({q->id(), value});
    }
    if (records.empty()) return;
    // The controller is called from the main loop.
    gLoop->post([records = std::move(records)] {
      for (const Edit& r : records)
        v3_cpp_obj(gController)->set_parameter_normalised(gController, r.id, r.value);
    });
  }

  // The buffers are, in order: input left, input right, output left and output right.
  std::vector<float> channels_[4];
  ParameterChanges inputChanges_, outputChanges_;
  std::vector<v3_audio_bus_buffers> inputs_, outputs_;
  std::vector<std::vector<float*>> inputPointers_, outputPointers_;
  v3_process_context context_;
  v3_process_data data_;
  // Swapped with gEdits' list, so both lists keep their capacity between blocks.
  std::vector<Edit> spare_;
  bool errorReported_ = false;
};

// ---- modes

std::unique_ptr<Module> loadModule(const std::string& bundle) {
  std::string error;
  auto module = Module::create(bundle, error);
  // A bundle that fails to load ends the process here with kExitNotLoadable.
  if (!module) fail(pluginhost::kExitNotLoadable, "load failed: " + error);
  return module;
}

int scan(const std::string& bundle) {
  auto module = loadModule(bundle);
  json list = json::array();
  // Only effect classes are listed. The key is the base64url text of the 16-byte class id, and an
  // empty vendor falls back to the factory's.
  for (const ClassInfo& c : module->classes()) {
    if (!isEffect(c)) continue;
    list.push_back(
        {{"format", "vst3"},
         {"key", pluginhost::base64UrlEncode(c.id.data(), c.id.size())},
         {"name", utf8OrEmpty(c.name)},
         {"manufacturer", utf8OrEmpty(c.vendor.empty() ? module->factoryVendor() : c.vendor)}});
  }
  std::string text;
  pluginhost::serialize(list, text);
  pluginhost::writeAll(1, text.data(), text.size());
  return 0;
}

// Text that does not start with a finite decimal number gives 0.
double parseSampleRate(const std::string& text) {
  // "48000" gives 48000, "44100x" gives 44100, and "abc" or "inf" give 0.
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  return end == text.c_str() || !std::isfinite(v) ? 0 : v;
}

// Everything of run mode before the audio thread starts, up to the READY line.
void setUp(const std::string& bundle, const std::vector<uint8_t>& id, double sampleRate) {
  gModule = loadModule(bundle);
  const ClassInfo* chosen = nullptr;
  for (const ClassInfo& c : gModule->classes()) {
    // The key must name a class that is also an effect; a matching instrument is refused.
    if (std::memcmp(c.id.data(), id.data(), 16) == 0 && isEffect(c)) {
      chosen = &c;
      break;
    }
  }
  if (!chosen) fail(pluginhost::kExitNotLoadable, "no such effect in the bundle");
  gName = chosen->name;

  if (!host) host = new HostApplication;
  gProvider = std::make_unique<PlugProvider>(gModule->factory(), *chosen, host->context());
  if (!gProvider->initialize()) fail(pluginhost::kExitNotLoadable, "the plugin did not initialize");
  gComponent = gProvider->component();
  gController = gProvider->controller();
  // The handler is installed before processing starts, so edits made in the editor reach gEdits.
  if (gController)
    v3_cpp_obj(gController)->set_component_handler(gController, gComponentHandler.handler());
  if (gComponent) gProcessor = queryRef<v3_audio_processor>(gComponent, v3_audio_processor_iid);
  if (!gComponent || !gProcessor)
    fail(pluginhost::kExitNotLoadable, "the plugin has no audio processor");

  v3_speaker_arrangement in = kStereo, out = kStereo;
  // A refusal is accepted if the current first-bus arrangement is already stereo in and out.
  if (gProcessor->set_bus_arrangements(gProcessor.get(), &in, 1, &out, 1) != V3_OK) {
    v3_speaker_arrangement gotIn = 0, gotOut = 0;
    gProcessor->get_bus_arrangement(gProcessor.get(), V3_INPUT, 0, &gotIn);
    gProcessor->get_bus_arrangement(gProcessor.get(), V3_OUTPUT, 0, &gotOut);
    if (gotIn != kStereo || gotOut != kStereo)
      fail(pluginhost::kExitRefused, "the plugin refused stereo in and out");
  }
  v3_cpp_obj(gComponent)->activate_bus(gComponent, V3_AUDIO, V3_INPUT, 0, true);
  v3_cpp_obj(gComponent)->activate_bus(gComponent, V3_AUDIO, V3_OUTPUT, 0, true);
  // The maximum block is maxFrames, matching the channel buffers of AudioLoop.
  v3_process_setup setup{V3_REALTIME, V3_SAMPLE_32, int32_t(pluginhost::maxFrames), sampleRate};
  if (gProcessor->setup_processing(gProcessor.get(), &setup) != V3_OK)
    fail(pluginhost::kExitRefused, "the plugin refused the format");
  // set_active comes before set_processing, after the buses and format are fixed.
  if (v3_cpp_obj(gComponent)->set_active(gComponent, true) != V3_OK)
    fail(pluginhost::kExitRefused, "the plugin could not be activated");
  gProcessor->set_processing(gProcessor.get(), true);
  const uint32_t latency = gProcessor->get_latency_samples(gProcessor.get());

  std::string ready;
  pluginhost::serialize({{"latencySamples", latency}, {"name", utf8OrEmpty(gName)}}, ready);
  note("READY " + ready);

  gEditor = std::make_unique<TVEditor>();
}

[[noreturn]] void run(const std::string& bundle, const std::vector<uint8_t>& id,
                      double sampleRate) {
  // The audio thread reads frames from descriptor 0. Its reader and AudioLoop are statics that are
  // never freed, so they outlive the detached thread's caller.
  setUp(bundle, id, sampleRate);
  std::thread([sampleRate] {
    static pluginhost::FrameReader reader(0);
    static AudioLoop* loop = nullptr;
    try {
      loop = new AudioLoop(sampleRate);
    } catch (const std::bad_alloc&) {
      fail(pluginhost::kExitRefused, "buffers could not be prepared");
    }
    pluginhost::runFrameLoop(reader, gStdout, *loop);
  }).detach();
  // The main thread serves the editor and the posted commands from here on.
  gLoop->run();
  std::abort();  // the loop never returns
}

}  // namespace

CommandLine parseCommandLine(int argc, char** argv) {
  CommandLine cl;
  const std::string mode = argc > 1 ? argv[1] : "";
  // Expects "scan <bundle>" or "run <bundle> <key> <sampleRate>"; extra arguments are ignored.
  if (argc >= 3 && mode == "scan") {
    cl.mode = CommandLine::Mode::Scan;
    cl.bundle = argv[2];
  } else if (argc >= 5 && mode == "run") {
    cl.mode = CommandLine::Mode::Run;
    cl.bundle = argv[2];
    cl.sampleRate = parseSampleRate(argv[4]);
    const auto id = pluginhost::base64UrlDecode(argv[3]);
    // Rates outside 8000 to 384000 are refused, including the 0 that parseSampleRate gives for
    // unreadable text.
    if (cl.sampleRate < 8000 || cl.sampleRate > 384000)
      cl.error = "bad sample rate";
    else if (!id || id->size() != 16)
      cl.error = "bad plugin key";
    else
      cl.classId = *id;
  } else {
    cl.error = kUsage;
  }
  return cl;
}

int hostMain(int argc, char** argv,
             const std::function<std::unique_ptr<ui::EventLoop>()>& makeLoop) {
  const CommandLine cl = parseCommandLine(argc, argv);
  switch (cl.mode) {
    case CommandLine::Mode::Scan:
      return scan(cl.bundle);
    case CommandLine::Mode::Run:
      // The loop is made before the error check, in the same order as prepareRun.
      gLoop = makeLoop();
      if (cl.error) fail(pluginhost::kExitProtocol, cl.error);
      // run never returns, so the Run case does not fall into Usage.
      run(cl.bundle, cl.classId, cl.sampleRate);
    case CommandLine::Mode::Usage:
      break;
  }
  // Reached for Usage, with kUsage as the message when the parser set no error.
  fail(pluginhost::kExitProtocol, cl.error ? cl.error : kUsage);
}

pluginhost::FrameHandler& prepareRun(
    const std::string& bundle, const std::string& key, const std::string& rateText,
    const std::function<std::unique_ptr<ui::EventLoop>()>& makeLoop) {
  // Repeats the run-mode checks and setUp, but gives the caller the AudioLoop to drive, so no
  // audio thread is started here.
  gLoop = makeLoop();
  const double sampleRate = parseSampleRate(rateText);
  if (sampleRate < 8000 || sampleRate > 384000) fail(pluginhost::kExitProtocol, "bad sample rate");
  const auto id = pluginhost::base64UrlDecode(key);
  if (!id || id->size() != 16) fail(pluginhost::kExitProtocol, "bad plugin key");
  setUp(bundle, *id, sampleRate);
  return *new AudioLoop(sampleRate);  // lives until the process ends, as in run mode
}

}  // namespace tiralo::vst3host
