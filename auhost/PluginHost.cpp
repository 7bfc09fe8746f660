/*
 * Runs the plug-in host in one of two modes. List mode gathers the installed effects whose keys
 * are unique and writes them as one JSON array to standard output. Run mode loads the effect that
 * matches a key at a sample rate and notes a READY line with its latency and name. After that, a
 * detached audio thread answers frames through processBlock while the main thread runs the event
 * loop. postCommand hands each command to that loop, so handleCommand and the Editor run on the
 * loop thread, while processBlock uses only the effect, its channel buffers and note.
 */
#include "auhost/PluginHost.h"

#include <pthread.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "auhost/PluginKey.h"
#include "auhost/StateCodec.h"
#include "platform/ui/ParameterView.h"
#include "pluginhost/FrameReader.h"
#include "pluginhost/Protocol.h"

namespace tiralo::auhost {

using nlohmann::json;
using pluginhost::fail;
using pluginhost::note;

namespace {

constexpr const char* kUsage = "usage: list | run <key> <sampleRate>";
constexpr uint32_t kStateCheckMs = 2000;
constexpr uint32_t kIdleMs = 30;  // the plug-in view's idle work and output values
constexpr int kFallbackWidth = 480, kFallbackHeight = 320, kMinWidth = 120, kMinHeight = 80;

// The text itself when it is valid UTF-8, else the empty string.
std::string utf8OrEmpty(const std::string& text) {
  std::string out;
  // Validity is tested by serialising the text as a JSON string; the serialised output is
  // discarded.
  return pluginhost::serialize(json(text), out) ? text : std::string();
}

std::string trimmed(const std::string& s) {
  // Strips spaces and tabs at both ends: "  Acme\t" gives "Acme", and an all-blank string gives
  // the empty string.
  const size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

// The whole text must be a finite number: no white space, no suffix.
bool parseSampleRate(const std::string& text, double& rate) {
  // strtod skips leading white space, hence the explicit test; with the end-pointer test, "48000"
  // passes but " 48000" and "48000Hz" fail, and the rate must lie in 8000 to 384000.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
  char* end = nullptr;
  rate = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size() && std::isfinite(rate) && rate >= 8000 && rate <= 384000;
}

// Effects whose keys are unique; a key shared by two URIs names neither, said once.
std::vector<effects::EffectInfo> keyedEffects(effects::EffectService& service, bool warn) {
  auto all = service.effects();
  // An effect is kept only when no other URI gives the same hash, so two clashing URIs are both
  // left out.
  std::map<uint64_t, std::vector<std::string>> byHash;
  for (const auto& e : all) byHash[fnv1a64(e.id)].push_back(e.id);
  std::vector<effects::EffectInfo> out;
  std::string clashes;
  for (auto& e : all) {
    const auto& ids = byHash[fnv1a64(e.id)];
    if (ids.size() == 1) {
      out.push_back(std::move(e));
    } else if (ids.front() == e.id) {
      for (const auto& id : ids) clashes += (clashes.empty() ? "" : ", ") + id;
    }
  }
  if (warn && !clashes.empty())
    note("WARN plug-ins left out because their URIs give the same key: " + clashes);
  return out;
}

class PluginHost;
PluginHost* gHost = nullptr;

// The editor window: the generic parameter view inside a top-level window, watched for state
// changes every 2 seconds while open.
class Editor : public ui::WindowDelegate {
 public:
  Editor(ui::EventLoop& loop, effects::Effect& effect, pluginhost::FrameOutput& out,
         std::string name)
      : loop_(loop), effect_(effect), out_(out), name_(std::move(name)) {}

  void show(const std::string& title) {
    if (window_) {
      window_->setTitle(title);
      window_->bringForward();
      return;
    }
    window_ = loop_.createWindow({kFallbackWidth, kFallbackHeight, false, title}, this);
    if (!window_) {
      note("WARN the editor window is not available");
      return;
    }
    // The plug-in's own view, else the generic one.
    int width = 0, height = 0;
    // When createView gives no view, sliders built from the current parameter values form the
    // generic view, and moving slider i sets parameter i.
    ownView_ = effect_.createView(window_->nativeHandle(), width, height);
    if (!ownView_) {
      std::vector<ui::SliderSpec> sliders;
      for (const auto& p : effect_.parameters())
        sliders.push_back({p.name, p.minimum, p.maximum, p.value});
      ui::parameterViewSize(sliders, width, height);
      view_ = ui::createParameterView(loop_, *window_, sliders,
                                      [this](size_t i, float v) { effect_.setParameter(i, v); });
    }
    // A size under 120 by 80 from either view falls back to 480 by 320.
    if (width < kMinWidth || height < kMinHeight) {
      width = kFallbackWidth;
      height = kFallbackHeight;
    }
    window_->setContentSize(width, height);
    window_->centre();
    window_->bringForward();
    out_.sendEvent({{"event", "editor"}, {"open", true}});
    // Baselines the change check on the current state, so the first tick sends nothing unless the
    // state moved; an unencodable state leaves no baseline.
    lastSent_ = effect_.fullState();
    if (encodeState(*lastSent_).empty()) lastSent_.reset();
    // Both lambdas capture this, so windowWillClose removes the timers before the views and window
    // go.
    watch_ = loop_.addTimer(kStateCheckMs, [this] {
      sendStateIfChanged();
      refreshSliders();
    });
    if (ownView_) idleTimer_ = loop_.addTimer(kIdleMs, [this] { ownView_->idle(); });
  }

  void hide() {
    if (window_) window_->close();  // runs windowWillClose
  }

  void windowWillClose() override {
    // Timers are removed first so that no tick reaches a view being destroyed; the last state
    // check runs while the views still exist, so a change made before closing is still sent.
    if (watch_) loop_.removeTimer(watch_);
    if (idleTimer_) loop_.removeTimer(idleTimer_);
    watch_ = idleTimer_ = 0;
    if (view_) view_->settle();
    sendStateIfChanged();
    view_.reset();
    ownView_.reset();
    window_.reset();
    out_.sendEvent({{"event", "editor"}, {"open", false}});
  }

 private:
  void sendStateIfChanged() {
    // Nothing is sent when the state cannot be encoded or equals the last one sent.
    auto state = effect_.fullState();
    const std::string text = encodeState(state);
    if (text.empty()) return;
    if (lastSent_ && *lastSent_ == state) return;
    lastSent_ = std::move(state);
    out_.sendEvent({{"event", "state"}, {"state", text}});
  }
  // Values set by "setState" show on the sliders.
  void refreshSliders() {
    if (!view_) return;
    const auto params = effect_.parameters();
    for (size_t i = 0; i < params.size(); ++i) view_->setValue(i, params[i].value);
  }

  ui::EventLoop& loop_;
  effects::Effect& effect_;
  pluginhost::FrameOutput& out_;
  std::string name_;
  std::unique_ptr<ui::Window> window_;
  std::unique_ptr<ui::ParameterView> view_;
  std::unique_ptr<effects::EffectView> ownView_;
  uint64_t idleTimer_ = 0;
  std::optional<effects::FullState> lastSent_;
  uint64_t watch_ = 0;
};

class PluginHost : public pluginhost::FrameHandler {
 public:
  // services_ is a reference, so the Services must outlive the host.
  explicit PluginHost(const Services& services) : services_(services) {}

  int list() {
    auto service = services_.effects();
    json list = json::array();
    for (const auto& e : keyedEffects(*service, true))
      list.push_back({{"format", "au"},
                      {"key", pluginKey(e)},
                      {"name", utf8OrEmpty(e.name)},
                      {"manufacturer", utf8OrEmpty(e.manufacturer)}});
    std::string text;
    pluginhost::serialize(list, text);
    pluginhost::writeAll(1, text.data(), text.size());
    return pluginhost::kExitNormal;
  }

  [[noreturn]] void run(const KeyParts& parts, double rate) {
    setUp(parts, rate);
    // The reader is static, so it outlives the detached thread; the main thread then runs the loop
    // for commands and the editor.
    std::thread audio([this] {
      pthread_setname_np(pthread_self(), "tiralo-plugin-a");  // 15 characters at most
      static pluginhost::FrameReader reader(0);
      pluginhost::runFrameLoop(reader, out_, *this);
    });
    audio.detach();
    loop_->run();
    std::abort();  // the loop never returns
  }

  // Everything of run mode before the audio thread starts, up to the READY line.
  void setUp(const KeyParts& parts, double rate) {
    service_ = services_.effects();
    const effects::EffectInfo* chosen = nullptr;
    const auto effects = keyedEffects(*service_, false);
    for (const auto& e : effects)
      if (pluginKey(e) == pluginKey(parts.type, parts.subtype, parts.manufacturer)) chosen = &e;
    // fail ends the process, so chosen is not null below.
    if (!chosen)
      fail(pluginhost::kExitNotLoadable,
           "load failed: no installed effect has the key " +
               pluginKey(parts.type, parts.subtype, parts.manufacturer));
    effects::LoadError error;
    // A refused load exits with kExitRefused; any other failure exits with kExitNotLoadable.
    effect_ = service_->load(*chosen, rate, pluginhost::maxFrames, error);
    if (!effect_)
      fail(error.kind == effects::LoadError::Refused ? pluginhost::kExitRefused
                                                     : pluginhost::kExitNotLoadable,
           (error.kind == effects::LoadError::Refused ? "format refused: " : "load failed: ") +
               error.message);
    name_ = chosen->name;
    // The outer trim removes the space that an empty part leaves: manufacturer "" and name "Delay"
    // give " Delay", then "Delay".
    const std::string readyName = trimmed(trimmed(chosen->manufacturer) + " " + trimmed(name_));

    loop_ = services_.loop();
    editor_ = std::make_unique<Editor>(*loop_, *effect_, out_, name_);
    for (auto& c : channels_) c.assign(pluginhost::maxFrames, 0.0f);

    std::string ready;
    pluginhost::serialize(
        {{"latencySamples", effect_->latencySamples()}, {"name", utf8OrEmpty(readyName)}}, ready);
    // READY comes only after the effect, loop, editor and buffers exist, so the handlers have
    // everything they use.
    note("READY " + ready);
  }

  void processBlock(float* block, uint32_t n) override {
    // block holds n interleaved stereo frames; n must not exceed maxFrames, the size of each
    // buffer. Buffers 0 and 1 are input, 2 and 3 are output.
    float* inL = channels_[0].data();
    float* inR = channels_[1].data();
    float* outL = channels_[2].data();
    float* outR = channels_[3].data();
    deinterleave(block, inL, inR, n);
    // On failure the block keeps its input, so the reply echoes it, and the error is noted only
    // once per run.
    if (!effect_->process(inL, inR, outL, outR, n)) {
      if (!errorReported_) note("ERROR render -1");
      errorReported_ = true;
      return;  // the reply carries the input unchanged
    }
    interleave(outL, outR, block, n);
  }

  void postCommand(json&& command) override {
    // The command is moved into the task, so handleCommand runs later on the loop thread with its
    // own copy.
    loop_->post([this, command = std::move(command)] { handleCommand(command); });
  }

 private:
  void handleCommand(const json& command) {
    const auto cmd = command.find("cmd");
    if (cmd == command.end() || !cmd->is_string()) return;
    const std::string name = *cmd;
    if (name == "setState") {
      const auto s = command.find("state");
      if (s != command.end() && s->is_string()) applyState(*s);
    } else if (name == "getState") {
      // An integer id is echoed; a float id is echoed only when finite and whole, so 3.0 comes
      // back, while 2.5, a string or no id gives 0.
      json id = 0;
      const auto i = command.find("id");
      if (i != command.end() && i->is_number()) {
        if (i->is_number_float()) {
          const double d = *i;
          if (std::isfinite(d) && d == std::floor(d)) id = d;
        } else {
          id = *i;
        }
      }
      out_.sendEvent(
          {{"event", "state"}, {"id", id}, {"state", encodeState(effect_->fullState())}});
    } else if (name == "showEditor") {
      const auto t = command.find("title");
      // A missing or non-string title uses the effect's name; an empty one becomes "Plugin".
      std::string title = t != command.end() && t->is_string() ? t->get<std::string>() : name_;
      if (title.empty()) title = "Plugin";
      editor_->show(title);
    } else if (name == "hideEditor") {
      editor_->hide();
    }
  }

  void applyState(const std::string& text) {
    // Undecodable text leaves the effect's state as it is.
    const auto state = decodeState(text);
    if (!state) {
      note("WARN state could not be read; the plugin keeps its own");
      return;
    }
    effect_->setFullState(*state);
  }

  // With n = 2, block {l0, r0, l1, r1} gives left {l0, l1} and right {r0, r1}; __restrict promises
  // that the arrays do not overlap.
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

  const Services& services_;
  std::unique_ptr<effects::EffectService> service_;
  std::unique_ptr<effects::Effect> effect_;
  std::unique_ptr<ui::EventLoop> loop_;
  std::unique_ptr<Editor> editor_;
  pluginhost::FrameOutput out_{1};  // holds the standard-output lock
  std::string name_;
  std::vector<float> channels_[4];
  bool errorReported_ = false;
};

}  // namespace

CommandLine parseCommandLine(int argc, char** argv) {
  CommandLine cl;
  // No mode word gives the usage text; anything that is neither list nor a full run with a valid
  // key and rate stays Fail with "bad arguments".
  if (argc < 2) {
    cl.error = kUsage;
    return cl;
  }
  const std::string mode = argv[1];
  if (mode == "list") {
    cl.mode = CommandLine::Mode::List;
  } else if (mode == "run" && argc >= 4) {
    const auto parts = parseKey(argv[2]);
    if (parts && parseSampleRate(argv[3], cl.sampleRate)) {
      cl.mode = CommandLine::Mode::Run;
      cl.key = *parts;
    }
  }
  if (cl.mode == CommandLine::Mode::Fail) cl.error = "bad arguments";
  return cl;
}

int hostMain(int argc, char** argv, const Services& services) {
  const CommandLine cl = parseCommandLine(argc, argv);
  if (cl.mode == CommandLine::Mode::Fail) fail(pluginhost::kExitProtocol, cl.error);
  // The detached audio thread and the loop use the host until the process ends, so it is never
  // deleted.
  gHost = new PluginHost(services);  // lives until the process ends
  if (cl.mode == CommandLine::Mode::List) return gHost->list();
  gHost->run(cl.key, cl.sampleRate);
}

pluginhost::FrameHandler& prepareRun(const std::string& key, const std::string& rateText,
                                     const Services& services) {
  auto* host = new PluginHost(services);  // lives until the process ends, as in run mode
  const auto parts = parseKey(key);
  double rate = 0;
  // Argument errors end the process with kExitProtocol, as in hostMain.
  if (!parts || !parseSampleRate(rateText, rate)) fail(pluginhost::kExitProtocol, "bad arguments");
  host->setUp(*parts, rate);
  return *host;
}

}  // namespace tiralo::auhost
