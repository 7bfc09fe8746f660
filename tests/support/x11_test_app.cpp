// A stand-in desktop application for tests: maps one top-level X window with the name,
// class, PID property, window type and icon the test asks for, plays tones through its own
// PipeWire playback streams (as an application does: autoconnected to the default sink),
// prints "READY" once the server has the window and every stream runs, then stays until it
// is signalled.
//
//   x11-test-app [--name NAME] [--legacy-name NAME] [--class INSTANCE.CLASS]
//                [--pid N | --no-pid] [--type normal|dock|desktop|none] [--skip-taskbar]
//                [--icon WxH:AARRGGBB]... [--no-window] [--no-x] [--client-list-root]
//                [--tone FREQ[:AMP[:CHANNELS]]]... [--later-tone FREQ[:AMP[:CHANNELS]]]
//                [--click-every SEC]
//
// --legacy-name sets WM_NAME (a Latin-1 STRING, converted from the UTF-8 given).
// --client-list-root publishes _NET_CLIENT_LIST on the root with this window first, the
// way a window manager does, for tests of the client-list order. --no-x does without a
// display at all (an audio-only process). Every --tone is one playback stream (a sine of
// FREQ Hz, peak AMP, default 0.5, on every one of CHANNELS channels, default 2); after
// READY, "TONE <node id>" is printed for each. --later-tone opens one more stream on SIGUSR1
// and prints "STREAM <node id>" once it runs. --click-every SEC puts an impulse (1.0) into
// the first stream every SEC seconds from 0.5 s on and prints "CLICK <ns>" for each: the
// start of the graph cycle that carried it (CLOCK_MONOTONIC).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// One playback stream playing a sine; its callbacks run on the PipeWire loop thread.
struct Tone {
  double freq = 440, amp = 0.5, phase = 0;
  uint32_t channels = 2, rate = 48000;
  pw_stream* stream = nullptr;
  spa_hook hook{};
  pw_thread_loop* loop = nullptr;
  std::atomic<uint32_t> nodeId{0};
  // --click-every: an impulse every clickEvery seconds; the start of the graph cycle that
  // carried each (CLOCK_MONOTONIC ns), handed to the main thread through a ring.
  double clickEvery = 0;
  uint64_t framesDone = 0, nextClick = 0;
  static constexpr int kSlots = 64;
  uint64_t clickNs[kSlots] = {};
  std::atomic<uint64_t> clickHead{0};
  uint64_t clickTail = 0;
};

bool parseTone(const std::string& v, Tone& t) {
  unsigned ch = 2;
  const int n = std::sscanf(v.c_str(), "%lf:%lf:%u", &t.freq, &t.amp, &ch);
  t.channels = ch;
  return n >= 1 && t.freq > 0 && ch >= 1 && ch <= 8;
}

void onProcess(void* data) {
  Tone& t = *static_cast<Tone*>(data);
  pw_buffer* b = pw_stream_dequeue_buffer(t.stream);
  if (!b) return;
  spa_data& d = b->buffer->datas[0];
  if (!d.data) {
    pw_stream_queue_buffer(t.stream, b);
    return;
  }
  uint32_t frames = d.maxsize / (sizeof(float) * t.channels);
  if (b->requested && b->requested < frames) frames = uint32_t(b->requested);
  float* out = static_cast<float*>(d.data);
  const double step = 2 * M_PI * t.freq / t.rate;
  const uint64_t every = uint64_t(t.clickEvery * t.rate);
  for (uint32_t f = 0; f < frames; ++f) {
    float v = float(t.amp * std::sin(t.phase));
    if (every && t.framesDone + f == t.nextClick) {
      v = 1.0f;
      t.nextClick += every;
      pw_time now{};
      pw_stream_get_time_n(t.stream, &now, sizeof(now));
      const uint64_t head = t.clickHead.load(std::memory_order_relaxed);
      t.clickNs[head % Tone::kSlots] = uint64_t(now.now);
      t.clickHead.store(head + 1, std::memory_order_release);
    }
    for (uint32_t c = 0; c < t.channels; ++c) out[f * t.channels + c] = v;
    t.phase += step;
    if (t.phase >= 2 * M_PI) t.phase -= 2 * M_PI;
  }
  t.framesDone += frames;
  d.chunk->offset = 0;
  d.chunk->stride = int32_t(sizeof(float) * t.channels);
  d.chunk->size = frames * sizeof(float) * t.channels;
  pw_stream_queue_buffer(t.stream, b);
}

void onParam(void* data, uint32_t id, const spa_pod* param) {
  Tone& t = *static_cast<Tone*>(data);
  spa_audio_info_raw info{};
  if (id == SPA_PARAM_Format && param && spa_format_audio_raw_parse(param, &info) >= 0 &&
      info.rate > 0)
    t.rate = info.rate;
}

void onState(void* data, pw_stream_state, pw_stream_state state, const char*) {
  Tone& t = *static_cast<Tone*>(data);
  if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) {
    const uint32_t id = pw_stream_get_node_id(t.stream);
    if (id != SPA_ID_INVALID) t.nodeId = id;
  }
  pw_thread_loop_signal(t.loop, false);
}

const pw_stream_events kToneEvents = [] {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.state_changed = onState;
  e.param_changed = onParam;
  e.process = onProcess;
  return e;
}();

// With the loop locked: connects the tone's stream and waits until it has a node.
bool startTone(pw_core* core, pw_thread_loop* loop, Tone& t, int index) {
  t.loop = loop;
  const std::string name = "x11-test-app-tone-" + std::to_string(index);
  t.stream = pw_stream_new(core, name.c_str(),
                           pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
                                             "Playback", PW_KEY_MEDIA_ROLE, "Music", nullptr));
  if (!t.stream) return false;
  pw_stream_add_listener(t.stream, &t.hook, &kToneEvents, &t);
  uint8_t pod[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(pod, sizeof(pod));
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32;
  info.channels = t.channels;
  static const uint32_t layouts[][2] = {{SPA_AUDIO_CHANNEL_MONO, 0},
                                        {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR}};
  if (t.channels <= 2) {
    for (uint32_t c = 0; c < t.channels; ++c) info.position[c] = layouts[t.channels - 1][c];
  } else {
    for (uint32_t c = 0; c < t.channels; ++c) info.position[c] = SPA_AUDIO_CHANNEL_AUX0 + c;
  }
  const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
  if (pw_stream_connect(t.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                        pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                        PW_STREAM_FLAG_RT_PROCESS),
                        params, 1) < 0)
    return false;
  while (t.nodeId == 0)
    if (pw_thread_loop_timed_wait(loop, 10) != 0) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string name, legacyName, instance, cls, type = "normal";
  long pid = getpid();
  bool setPid = true, skipTaskbar = false, window = true, clientListRoot = false, useX = true;
  std::vector<unsigned long> icon;
  std::vector<std::unique_ptr<Tone>> tones;
  std::unique_ptr<Tone> laterTone;
  double clickEvery = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--name") {
      name = next();
    } else if (a == "--legacy-name") {
      legacyName = next();
    } else if (a == "--class") {
      const std::string v = next();
      instance = v.substr(0, v.find('.'));
      cls = v.find('.') == std::string::npos ? v : v.substr(v.find('.') + 1);
    } else if (a == "--pid") {
      pid = std::strtol(next().c_str(), nullptr, 10);
    } else if (a == "--no-pid") {
      setPid = false;
    } else if (a == "--type") {
      type = next();
    } else if (a == "--skip-taskbar") {
      skipTaskbar = true;
    } else if (a == "--icon") {
      unsigned w = 0, h = 0, argb = 0;
      if (std::sscanf(next().c_str(), "%ux%u:%x", &w, &h, &argb) != 3) return 2;
      icon.push_back(w);
      icon.push_back(h);
      icon.insert(icon.end(), size_t{w} * h, argb);
    } else if (a == "--no-window") {
      window = false;
    } else if (a == "--client-list-root") {
      clientListRoot = true;
    } else if (a == "--click-every") {
      clickEvery = std::strtod(next().c_str(), nullptr);
    } else if (a == "--no-x") {
      useX = false;
      window = false;
    } else if (a == "--tone" || a == "--later-tone") {
      auto t = std::make_unique<Tone>();
      if (!parseTone(next(), *t)) return 2;
      if (a == "--tone")
        tones.push_back(std::move(t));
      else
        laterTone = std::move(t);
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  Display* d = useX ? XOpenDisplay(nullptr) : nullptr;
  if (useX && !d) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  if (window) {
    const Window root = DefaultRootWindow(d);
    Window w = XCreateSimpleWindow(d, root, 0, 0, 64, 64, 0, 0, 0);
    auto atom = [d](const char* n) { return XInternAtom(d, n, False); };
    const Atom utf8 = atom("UTF8_STRING");
    if (!name.empty())
      XChangeProperty(d, w, atom("_NET_WM_NAME"), utf8, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(name.data()),
                      static_cast<int>(name.size()));
    if (!legacyName.empty()) {
      // WM_NAME is a STRING: ISO Latin-1, as the ICCCM has it (the test gives UTF-8).
      std::string latin1;
      for (size_t i = 0; i < legacyName.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(legacyName[i]);
        if ((c == 0xC2 || c == 0xC3) && i + 1 < legacyName.size()) {
          latin1 += char(((c & 0x1F) << 6) | (legacyName[++i] & 0x3F));
        } else {
          latin1 += char(c);
        }
      }
      XStoreName(d, w, latin1.c_str());
    }
    if (!cls.empty()) {
      XClassHint hint{instance.data(), cls.data()};
      XSetClassHint(d, w, &hint);
    }
    if (setPid)
      XChangeProperty(d, w, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&pid), 1);
    if (type != "none") {
      const std::string t = "_NET_WM_WINDOW_TYPE_" + std::string(type == "dock"      ? "DOCK"
                                                                 : type == "desktop" ? "DESKTOP"
                                                                                     : "NORMAL");
      Atom ta = atom(t.c_str());
      XChangeProperty(d, w, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&ta), 1);
    }
    if (skipTaskbar) {
      Atom s = atom("_NET_WM_STATE_SKIP_TASKBAR");
      XChangeProperty(d, w, atom("_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&s), 1);
    }
    if (!icon.empty())
      XChangeProperty(d, w, atom("_NET_WM_ICON"), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(icon.data()),
                      static_cast<int>(icon.size()));
    XMapWindow(d, w);
    if (clientListRoot)
      XChangeProperty(d, root, atom("_NET_CLIENT_LIST"), XA_WINDOW, 32, PropModeAppend,
                      reinterpret_cast<const unsigned char*>(&w), 1);
  }
  if (d) XSync(d, False);
  // Blocked before the PipeWire threads start, so that they all inherit the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR1);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  // The streams go before the tones they point at: their process callbacks run on the data
  // thread, which stopping the main loop's thread does not stop.
  auto stopAudio = [&] {
    if (!loop) return;
    pw_thread_loop_lock(loop);
    for (auto& t : tones)
      if (t->stream) pw_stream_destroy(t->stream);
    if (laterTone && laterTone->stream) pw_stream_destroy(laterTone->stream);
    if (core) pw_core_disconnect(core);
    pw_thread_loop_unlock(loop);
    pw_thread_loop_stop(loop);
    if (context) pw_context_destroy(context);
    pw_thread_loop_destroy(loop);
    loop = nullptr;
  };
  if (!tones.empty() || laterTone) {
    pw_init(nullptr, nullptr);
    loop = pw_thread_loop_new("x11-test-app", nullptr);
    context = pw_context_new(pw_thread_loop_get_loop(loop), nullptr, 0);
    pw_thread_loop_start(loop);
    pw_thread_loop_lock(loop);
    core = pw_context_connect(context, nullptr, 0);
    bool ok = core != nullptr;
    // The first stream clicks; the first click half a second in.
    if (!tones.empty() && clickEvery > 0) {
      tones[0]->clickEvery = clickEvery;
      tones[0]->nextClick = 24000;
    }
    for (size_t i = 0; ok && i < tones.size(); ++i) ok = startTone(core, loop, *tones[i], int(i));
    pw_thread_loop_unlock(loop);
    if (!ok) {
      std::fprintf(stderr, "x11-test-app: cannot play through PipeWire\n");
      stopAudio();
      return 1;
    }
  }
  std::printf("READY\n");
  for (const auto& t : tones) std::printf("TONE %u\n", t->nodeId.load());
  std::fflush(stdout);
  const timespec tick{0, 5'000'000};
  for (;;) {
    const int signo = sigtimedwait(&set, nullptr, &tick);
    if (signo < 0) {
      // Every 5 ms: the clicks the stream has played since.
      if (tones.empty()) continue;
      Tone& t = *tones[0];
      const uint64_t head = t.clickHead.load(std::memory_order_acquire);
      for (; t.clickTail < head; ++t.clickTail)
        std::printf("CLICK %llu\n", (unsigned long long)t.clickNs[t.clickTail % Tone::kSlots]);
      std::fflush(stdout);
      continue;
    }
    if (signo != SIGUSR1) break;
    if (!laterTone || laterTone->stream) continue;
    pw_thread_loop_lock(loop);
    const bool ok = startTone(core, loop, *laterTone, int(tones.size()));
    pw_thread_loop_unlock(loop);
    if (ok) std::printf("STREAM %u\n", laterTone->nodeId.load());
    std::fflush(stdout);
  }
  stopAudio();
  if (d) XCloseDisplay(d);
  return 0;
}
