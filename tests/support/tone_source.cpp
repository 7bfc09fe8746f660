// tone-source: a virtual PipeWire audio node with known content, for tests and benchmarks.
//
//   tone-source --name NAME [--description TEXT] [--channels N] [--positions FL,FR,...]
//               [--tone CH:FREQ:AMP]... [--click SECONDS] [--click-every SECONDS]
//               [--duration SECONDS] [--sink] [--priority N] [--relayout N] [--fixed-volume]
//               [--playback [--target NODE] [--second-tone FREQ:AMP]] [--watch-pid PID]
//
// Creates a node of media.class Audio/Source (Audio/Sink with --sink) called NAME, with N
// channels (default 2; positions default to the usual layout for N, else AUX0..), and plays
// a sine of FREQ Hz and peak AMP on channel CH (0-based) for every --tone; other channels
// are silent. The node runs at the graph's rate: the tones keep their frequency when the
// graph rate changes. --click T writes one impulse (1.0 on every channel) at T seconds
// after the first cycle, again every --click-every seconds. A sink node discards what it is
// given. With --relayout N, SIGUSR1 renegotiates the node to N channels (usual layout for N),
// so that a channel-layout change can be watched. With --fixed-volume every volume change is
// answered by setting the volumes back to 1.0, as a device whose level is fixed. With
// --playback the node is instead an application's output stream (Stream/Output/Audio) that
// the session manager links to the default sink (or to --target); --second-tone makes
// SIGUSR2 open a second output stream of the same process playing FREQ on every channel,
// and a second SIGUSR2 close it again. Runs until
// SIGTERM/SIGINT or for --duration seconds, or (--watch-pid) until process PID is gone, as
// for a detached test application that must not outlive its test; the node goes with the
// process.
//
// Standard output, one line each, flushed:
//   "READY <node id>"          once the node is in the graph
//   "RATE <hz>"                whenever the negotiated rate changes
//   "CLICK <ns> <offset>"      for every click: the start of the graph cycle that carried
//                              it, when the whole block entered the graph (CLOCK_MONOTONIC,
//                              the graph's own clock), and the click's frame in the block
// Exit status 0 on a signal or the end of --duration, 1 for bad usage or no PipeWire.
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/audio/raw.h>
#include <spa/param/audio/type-info.h>
#include <spa/param/latency-utils.h>
#include <spa/param/props.h>
#include <spa/utils/result.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kMaxChannels = 64;
constexpr int kClickSlots = 64;

struct Tone {
  double freq = 0;
  double amp = 0;
};

struct App {
  pw_main_loop* loop = nullptr;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  bool sink = false;
  bool fixedVolume = false;  // --fixed-volume: every volume change is put back to 1.0
  uint32_t channels = 2;
  uint32_t relayoutChannels = 0;
  std::atomic<uint32_t> liveChannels{0};  // negotiated, once known
  Tone tones[kMaxChannels];
  double phase[kMaxChannels] = {};
  double clickAt = -1;    // seconds after the first cycle; < 0 for none
  double clickEvery = 0;  // seconds between clicks; 0 for a single one
  // Process thread only.
  uint64_t framesDone = 0;
  uint64_t nextClickFrame = UINT64_MAX;
  uint32_t clickRate = 0;
  // Handed from the process thread to the main loop (single producer, single consumer).
  std::atomic<uint32_t> rate{0};
  uint64_t clickNs[kClickSlots] = {};
  uint32_t clickOffset[kClickSlots] = {};
  std::atomic<uint64_t> clickHead{0};
  uint64_t clickTail = 0;
  uint32_t printedRate = 0;
  bool ready = false;
  bool failed = false;
  bool playback = false;
  std::string target;
  // --second-tone: the second output stream, opened and closed by SIGUSR2.
  Tone second;
  pw_stream* stream2 = nullptr;
  spa_hook listener2{};
  double phase2 = 0;
};

App gApp;
pid_t gWatchPid = 0;

void on_watch(void* data, uint64_t) {
  if (gWatchPid > 0 && kill(gWatchPid, 0) != 0 && errno == ESRCH)
    pw_main_loop_quit(static_cast<App*>(data)->loop);
}

void on_signal(void* data, int) { pw_main_loop_quit(static_cast<App*>(data)->loop); }

void on_process(void* data) {
  App& app = *static_cast<App*>(data);
  pw_buffer* b = pw_stream_dequeue_buffer(app.stream);
  if (!b) return;
  spa_buffer* buf = b->buffer;
  if (app.sink) {
    pw_stream_queue_buffer(app.stream, b);
    return;
  }
  float* dst = static_cast<float*>(buf->datas[0].data);
  if (!dst) {
    pw_stream_queue_buffer(app.stream, b);
    return;
  }
  const uint32_t live = app.liveChannels.load(std::memory_order_relaxed);
  const uint32_t channels = live ? live : app.channels;
  const uint32_t stride = sizeof(float) * channels;
  uint32_t frames = buf->datas[0].maxsize / stride;
  if (b->requested && b->requested < frames) frames = uint32_t(b->requested);
  uint32_t rate = app.rate.load(std::memory_order_relaxed);
  pw_time t{};
  pw_stream_get_time_n(app.stream, &t, sizeof(t));
  if (rate == 0) rate = t.rate.denom ? t.rate.denom : 48000;

  if (app.clickAt >= 0 && app.clickRate != rate) {
    // (Re)place the click schedule in frames of the current rate.
    const double now = app.clickRate ? double(app.framesDone) / app.clickRate : 0;
    double next = app.clickAt;
    if (app.clickEvery > 0)
      while (next < now) next += app.clickEvery;
    if (next >= now) {
      app.framesDone = uint64_t(now * rate);
      app.nextClickFrame = uint64_t(next * rate);
    } else {
      app.nextClickFrame = UINT64_MAX;
    }
    app.clickRate = rate;
  }

  for (uint32_t c = 0; c < channels; ++c) {
    const Tone& tone = app.tones[c];
    if (tone.amp == 0 || tone.freq <= 0) {
      for (uint32_t f = 0; f < frames; ++f) dst[f * channels + c] = 0.f;
      continue;
    }
    const double step = 2.0 * M_PI * tone.freq / rate;
    double ph = app.phase[c];
    for (uint32_t f = 0; f < frames; ++f) {
      dst[f * channels + c] = float(tone.amp * std::sin(ph));
      ph += step;
      if (ph >= 2.0 * M_PI) ph -= 2.0 * M_PI;
    }
    app.phase[c] = ph;
  }
  while (app.nextClickFrame >= app.framesDone && app.nextClickFrame < app.framesDone + frames) {
    const uint32_t off = uint32_t(app.nextClickFrame - app.framesDone);
    for (uint32_t c = 0; c < channels; ++c) dst[off * channels + c] = 1.0f;
    const uint64_t head = app.clickHead.load(std::memory_order_relaxed);
    app.clickNs[head % kClickSlots] = uint64_t(t.now);
    app.clickOffset[head % kClickSlots] = off;
    app.clickHead.store(head + 1, std::memory_order_release);
    if (app.clickEvery > 0)
      app.nextClickFrame += uint64_t(app.clickEvery * rate);
    else
      app.nextClickFrame = UINT64_MAX;
  }
  app.framesDone += frames;

  buf->datas[0].chunk->offset = 0;
  buf->datas[0].chunk->stride = int32_t(stride);
  buf->datas[0].chunk->size = frames * stride;
  pw_stream_queue_buffer(app.stream, b);
}

void on_param_changed(void* data, uint32_t id, const spa_pod* param) {
  App& app = *static_cast<App*>(data);
  if (param && id == SPA_PARAM_Props && app.fixedVolume) {
    // A device whose level cannot be changed: the change is answered with full level.
    float ones[kMaxChannels];
    const uint32_t n = app.liveChannels.load() ? app.liveChannels.load() : app.channels;
    for (uint32_t c = 0; c < n; ++c) ones[c] = 1.f;
    pw_stream_set_control(app.stream, SPA_PROP_channelVolumes, n, ones, 0);
    return;
  }
  if (!param || id != SPA_PARAM_Format) return;
  spa_audio_info_raw info{};
  if (spa_format_audio_raw_parse(param, &info) < 0) return;
  app.rate.store(info.rate, std::memory_order_relaxed);
  if (info.channels > 0 && info.channels <= kMaxChannels)
    app.liveChannels.store(info.channels, std::memory_order_relaxed);
}

void on_state_changed(void* data, pw_stream_state, pw_stream_state state, const char* error) {
  App& app = *static_cast<App*>(data);
  if (state == PW_STREAM_STATE_ERROR) {
    std::fprintf(stderr, "tone-source: stream error: %s\n", error ? error : "unknown");
    app.failed = true;
    pw_main_loop_quit(app.loop);
    return;
  }
  if (app.ready && state == PW_STREAM_STATE_UNCONNECTED) {
    // The daemon went away (or destroyed the node): nothing left to serve.
    std::fprintf(stderr, "tone-source: disconnected\n");
    app.failed = true;
    pw_main_loop_quit(app.loop);
    return;
  }
  if (!app.ready && (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING)) {
    const uint32_t id = pw_stream_get_node_id(app.stream);
    if (id == SPA_ID_INVALID) return;
    app.ready = true;
    std::printf("READY %u\n", id);
    std::fflush(stdout);
  }
}

// The main loop reports what the process thread recorded; printing is no job for it.
void on_report(void* data, uint64_t) {
  App& app = *static_cast<App*>(data);
  const uint32_t rate = app.rate.load(std::memory_order_relaxed);
  if (rate != 0 && rate != app.printedRate) {
    app.printedRate = rate;
    std::printf("RATE %u\n", rate);
  }
  const uint64_t head = app.clickHead.load(std::memory_order_acquire);
  for (; app.clickTail < head; ++app.clickTail)
    std::printf("CLICK %llu %u\n", (unsigned long long)app.clickNs[app.clickTail % kClickSlots],
                app.clickOffset[app.clickTail % kClickSlots]);
  std::fflush(stdout);
}

std::vector<std::string> default_positions(uint32_t channels);
uint32_t position_id(const std::string& name);

// Our format offer: F32 with the given layout and no rate (the graph's rate is taken).
const spa_pod* build_format(spa_pod_builder* b, const std::vector<std::string>& positions) {
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32;
  info.channels = uint32_t(positions.size());
  for (uint32_t c = 0; c < info.channels; ++c) info.position[c] = position_id(positions[c]);
  return spa_format_audio_raw_build(b, SPA_PARAM_EnumFormat, &info);
}

void on_relayout(void* data, int) {
  App& app = *static_cast<App*>(data);
  if (!app.relayoutChannels) return;
  uint8_t pod[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(pod, sizeof(pod));
  const spa_pod* params[1] = {build_format(&b, default_positions(app.relayoutChannels))};
  pw_stream_update_params(app.stream, params, 1);
}

void on_duration(void* data, uint64_t) { pw_main_loop_quit(static_cast<App*>(data)->loop); }

// The second stream: the same tone on every channel, at the graph's rate.
void on_process2(void* data) {
  App& app = *static_cast<App*>(data);
  pw_buffer* b = pw_stream_dequeue_buffer(app.stream2);
  if (!b) return;
  spa_data& d = b->buffer->datas[0];
  float* dst = static_cast<float*>(d.data);
  if (dst) {
    const uint32_t channels = app.channels;
    const uint32_t stride = sizeof(float) * channels;
    uint32_t frames = d.maxsize / stride;
    if (b->requested && b->requested < frames) frames = uint32_t(b->requested);
    pw_time t{};
    pw_stream_get_time_n(app.stream2, &t, sizeof(t));
    const uint32_t rate = t.rate.denom ? t.rate.denom : 48000;
    const double step = 2.0 * M_PI * app.second.freq / rate;
    for (uint32_t f = 0; f < frames; ++f) {
      const float v = float(app.second.amp * std::sin(app.phase2));
      for (uint32_t c = 0; c < channels; ++c) dst[f * channels + c] = v;
      app.phase2 += step;
      if (app.phase2 >= 2.0 * M_PI) app.phase2 -= 2.0 * M_PI;
    }
    d.chunk->offset = 0;
    d.chunk->stride = int32_t(stride);
    d.chunk->size = frames * stride;
  }
  pw_stream_queue_buffer(app.stream2, b);
}

void on_second_stream(void* data, int);

const pw_stream_events kStreamEvents = [] {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.state_changed = on_state_changed;
  e.param_changed = on_param_changed;
  e.process = on_process;
  return e;
}();

std::vector<std::string> default_positions(uint32_t channels) {
  switch (channels) {
    case 1:
      return {"MONO"};
    case 2:
      return {"FL", "FR"};
    case 4:
      return {"FL", "FR", "RL", "RR"};
    case 6:
      return {"FL", "FR", "FC", "LFE", "RL", "RR"};
    case 8:
      return {"FL", "FR", "FC", "LFE", "RL", "RR", "SL", "SR"};
    default: {
      std::vector<std::string> v;
      for (uint32_t i = 0; i < channels; ++i) v.push_back("AUX" + std::to_string(i));
      return v;
    }
  }
}

uint32_t position_id(const std::string& name) {
  for (const spa_type_info* t = spa_type_audio_channel; t->name; ++t) {
    const char* s = std::strrchr(t->name, ':');
    if (s && name == s + 1) return t->type;
  }
  return SPA_AUDIO_CHANNEL_UNKNOWN;
}

int usage() {
  std::fprintf(stderr,
               "usage: tone-source --name NAME [--description TEXT] [--channels N]\n"
               "                   [--positions FL,FR,...] [--tone CH:FREQ:AMP]...\n"
               "                   [--click SECONDS] [--click-every SECONDS]\n"
               "                   [--duration SECONDS] [--sink] [--priority N]\n"
               "                   [--playback [--target NODE] [--second-tone FREQ:AMP]]\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  App& app = gApp;
  std::string name, description, positionsArg, priority = "3000";
  double duration = 0;
  struct ToneArg {
    uint32_t ch;
    Tone tone;
  };
  std::vector<ToneArg> tones;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--sink") {
      app.sink = true;
    } else if (a == "--playback") {
      app.playback = true;
    } else if ((a == "--target" || a == "--second-tone") && (v = value())) {
      if (a == "--target") app.target = v;
      if (a == "--second-tone" && std::sscanf(v, "%lf:%lf", &app.second.freq, &app.second.amp) != 2)
        return usage();
    } else if (a == "--watch-pid" && (v = value())) {
      gWatchPid = pid_t(std::strtol(v, nullptr, 10));
    } else if (a == "--fixed-volume") {
      app.fixedVolume = true;
    } else if ((a == "--name" || a == "--description" || a == "--channels" || a == "--positions" ||
                a == "--tone" || a == "--click" || a == "--click-every" || a == "--duration" ||
                a == "--priority" || a == "--relayout") &&
               (v = value())) {
      if (a == "--name") name = v;
      if (a == "--description") description = v;
      if (a == "--positions") positionsArg = v;
      if (a == "--priority") priority = v;
      if (a == "--channels") app.channels = uint32_t(std::strtoul(v, nullptr, 10));
      if (a == "--relayout") app.relayoutChannels = uint32_t(std::strtoul(v, nullptr, 10));
      if (a == "--click") app.clickAt = std::atof(v);
      if (a == "--click-every") app.clickEvery = std::atof(v);
      if (a == "--duration") duration = std::atof(v);
      if (a == "--tone") {
        unsigned ch = 0;
        double f = 0, amp = 0;
        if (std::sscanf(v, "%u:%lf:%lf", &ch, &f, &amp) != 3) return usage();
        tones.push_back({ch, {f, amp}});
      }
    } else {
      return usage();
    }
  }
  if (name.empty() || app.channels == 0 || app.channels > kMaxChannels ||
      app.relayoutChannels > kMaxChannels)
    return usage();
  for (const ToneArg& t : tones) {
    if (t.ch >= app.channels) return usage();
    app.tones[t.ch] = t.tone;
  }
  std::vector<std::string> positions;
  if (!positionsArg.empty()) {
    size_t start = 0;
    while (start <= positionsArg.size()) {
      const size_t comma = positionsArg.find(',', start);
      positions.push_back(positionsArg.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    if (positions.size() != app.channels) return usage();
  } else {
    positions = default_positions(app.channels);
  }

  pw_init(&argc, &argv);
  app.loop = pw_main_loop_new(nullptr);
  pw_loop* loop = pw_main_loop_get_loop(app.loop);
  pw_loop_add_signal(loop, SIGINT, on_signal, &app);
  pw_loop_add_signal(loop, SIGTERM, on_signal, &app);
  pw_loop_add_signal(loop, SIGUSR1, on_relayout, &app);
  pw_loop_add_signal(loop, SIGUSR2, on_second_stream, &app);

  std::string positionProp = "[ ";
  for (const std::string& p : positions) positionProp += p + " ";
  positionProp += "]";
  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, app.sink ? "Playback" : "Capture",
      PW_KEY_MEDIA_CLASS, app.sink ? "Audio/Sink" : "Audio/Source", PW_KEY_NODE_NAME, name.c_str(),
      PW_KEY_NODE_DESCRIPTION, (description.empty() ? name : description).c_str(),
      PW_KEY_AUDIO_CHANNELS, std::to_string(app.channels).c_str(), SPA_KEY_AUDIO_POSITION,
      positionProp.c_str(), PW_KEY_PRIORITY_SESSION, priority.c_str(), PW_KEY_PRIORITY_DRIVER,
      priority.c_str(), nullptr);
  if (app.playback) {
    // An application's output: the session manager links it, as any player's.
    pw_properties_set(props, PW_KEY_MEDIA_CLASS, "Stream/Output/Audio");
    pw_properties_set(props, PW_KEY_MEDIA_CATEGORY, "Playback");
    pw_properties_set(props, PW_KEY_MEDIA_ROLE, "Music");
    if (!app.target.empty()) pw_properties_set(props, PW_KEY_TARGET_OBJECT, app.target.c_str());
  }
  app.stream = pw_stream_new_simple(loop, name.c_str(), props, &kStreamEvents, &app);

  // No rate in the format: the stream takes the graph's rate and follows its changes.
  uint8_t pod[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(pod, sizeof(pod));
  const spa_pod* params[1] = {build_format(&b, positions)};

  const int res =
      pw_stream_connect(app.stream, app.sink ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT, PW_ID_ANY,
                        pw_stream_flags(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS |
                                        (app.playback ? PW_STREAM_FLAG_AUTOCONNECT : 0)),
                        params, 1);
  if (res < 0) {
    std::fprintf(stderr, "tone-source: cannot connect: %s\n", spa_strerror(res));
    return 1;
  }
  spa_source* report = pw_loop_add_timer(loop, on_report, &app);
  timespec period{0, 20 * 1000 * 1000};
  pw_loop_update_timer(loop, report, &period, &period, false);
  if (gWatchPid > 0) {
    spa_source* watch = pw_loop_add_timer(loop, on_watch, &app);
    timespec every{0, 100 * 1000 * 1000};
    pw_loop_update_timer(loop, watch, &every, &every, false);
  }
  if (duration > 0) {
    spa_source* end = pw_loop_add_timer(loop, on_duration, &app);
    timespec at{time_t(duration), long((duration - std::floor(duration)) * 1e9)};
    pw_loop_update_timer(loop, end, &at, nullptr, false);
  }
  pw_main_loop_run(app.loop);
  on_report(&app, 0);
  if (app.stream2) pw_stream_destroy(app.stream2);
  pw_stream_destroy(app.stream);
  pw_main_loop_destroy(app.loop);
  pw_deinit();
  return app.failed ? 1 : 0;
}

namespace {

void on_second_stream(void* data, int) {
  App& app = *static_cast<App*>(data);
  if (app.second.freq <= 0) return;
  if (app.stream2) {
    pw_stream_destroy(app.stream2);
    app.stream2 = nullptr;
    return;
  }
  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.process = on_process2;
    return e;
  }();
  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_MEDIA_ROLE, "Music",
      PW_KEY_MEDIA_CLASS, "Stream/Output/Audio", PW_KEY_NODE_NAME, "tone-source-second", nullptr);
  if (!app.target.empty()) pw_properties_set(props, PW_KEY_TARGET_OBJECT, app.target.c_str());
  app.phase2 = 0;
  app.stream2 = pw_stream_new_simple(pw_main_loop_get_loop(app.loop), "tone-source-second", props,
                                     &events, &app);
  uint8_t pod[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(pod, sizeof(pod));
  const spa_pod* params[1] = {build_format(&b, default_positions(app.channels))};
  pw_stream_connect(app.stream2, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                    pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                    PW_STREAM_FLAG_RT_PROCESS),
                    params, 1);
}

}  // namespace
