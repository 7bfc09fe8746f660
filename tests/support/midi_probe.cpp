// midi-probe: PipeWire MIDI peers for tests and benchmarks.
//   midi-probe sink NODE    a node with one MIDI input port "input"; prints "READY", then one
//                           "EV <ns> <HEX>" line per message received, <ns> being its time on
//                           the graph's clock (CLOCK_MONOTONIC): cycle start + offset.
//   midi-probe plain NODE   a node with one MIDI output port "output"; reads "<ns> <HEX>" lines
//                           on stdin and writes each message at offset 0 of the first cycle
//                           after its time has come (the naive way, for comparison).
// Ends at the end of stdin (sink: also on SIGTERM).
#include <pipewire/filter.h>
#include <pipewire/pipewire.h>
#include <signal.h>
#include <spa/control/control.h>
#include <spa/pod/builder.h>
#include <spa/pod/iter.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr size_t kRing = 1 << 14;

struct Event {
  uint64_t ns;
  uint8_t bytes[8];
  uint32_t size;
};

// Single producer, single consumer.
struct Ring {
  std::atomic<uint64_t> head{0}, tail{0};
  Event items[kRing];
  bool push(const Event& e) {
    const uint64_t h = head.load(std::memory_order_relaxed);
    if (h - tail.load(std::memory_order_acquire) == kRing) return false;
    items[h % kRing] = e;
    head.store(h + 1, std::memory_order_release);
    return true;
  }
  bool pop(Event& e) {
    const uint64_t t = tail.load(std::memory_order_relaxed);
    if (t == head.load(std::memory_order_acquire)) return false;
    e = items[t % kRing];
    tail.store(t + 1, std::memory_order_release);
    return true;
  }
};

uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

struct Probe {
  bool sink = true;
  pw_thread_loop* loop = nullptr;
  pw_filter* filter = nullptr;
  void* port = nullptr;
  Ring ring;  // sink: received; plain: due now, to send
  std::atomic<bool> stop{false};
};

Probe g_probe;

void on_process(void* data, spa_io_position* position) {
  auto* p = static_cast<Probe*>(data);
  const uint64_t start = position->clock.nsec;
  const uint64_t samples = position->clock.duration;
  const uint64_t cycle =
      position->clock.rate.denom
          ? samples * 1000000000ull * position->clock.rate.num / position->clock.rate.denom
          : 0;
  if (p->sink) {
    // Every buffer that arrived, should more than one be waiting.
    while (pw_buffer* b = pw_filter_dequeue_buffer(p->port)) {
      spa_data* d = &b->buffer->datas[0];
      spa_pod* pod = static_cast<spa_pod*>(
          spa_pod_from_data(d->data, d->maxsize, d->chunk->offset, d->chunk->size));
      if (pod && spa_pod_is_sequence(pod)) {
        spa_pod_control* c;
        SPA_POD_SEQUENCE_FOREACH(reinterpret_cast<spa_pod_sequence*>(pod), c) {
          if (c->type != SPA_CONTROL_Midi) continue;
          Event e{};
          e.ns = start + (samples ? uint64_t(c->offset) * cycle / samples : 0);
          e.size = std::min<uint32_t>(SPA_POD_BODY_SIZE(&c->value), sizeof e.bytes);
          std::memcpy(e.bytes, SPA_POD_BODY(&c->value), e.size);
          p->ring.push(e);
        }
      }
      pw_filter_queue_buffer(p->port, b);
    }
    return;
  }
  pw_buffer* b = pw_filter_dequeue_buffer(p->port);
  if (!b) {
    // Plain sender without a buffer: what is due is lost, as for any unlinked source.
    Event e;
    while (p->ring.pop(e)) {
    }
    return;
  }
  spa_data* d = &b->buffer->datas[0];
  spa_pod_builder builder{};
  spa_pod_frame frame{};
  spa_pod_builder_init(&builder, d->data, d->maxsize);
  spa_pod_builder_push_sequence(&builder, &frame, 0);
  Event e;
  while (p->ring.pop(e)) {
    spa_pod_builder_control(&builder, 0, SPA_CONTROL_Midi);
    spa_pod_builder_bytes(&builder, e.bytes, e.size);
  }
  spa_pod_builder_pop(&builder, &frame);
  d->chunk->offset = 0;
  d->chunk->size = builder.state.offset;
  d->chunk->stride = 1;
  pw_filter_queue_buffer(p->port, b);
}

const pw_filter_events kEvents = [] {
  pw_filter_events ev{};
  ev.version = PW_VERSION_FILTER_EVENTS;
  ev.process = on_process;
  return ev;
}();

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "sink") && std::strcmp(argv[1], "plain"))) {
    std::fprintf(stderr, "usage: midi-probe sink|plain NODE\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  Probe& p = g_probe;
  p.sink = std::strcmp(argv[1], "sink") == 0;
  pw_init(&argc, &argv);
  p.loop = pw_thread_loop_new("midi-probe", nullptr);
  pw_thread_loop_lock(p.loop);
  pw_thread_loop_start(p.loop);
  // The real-time client settings, as the helper uses them: a probe starved by a busy machine
  // would lose or delay messages that were sent on time.
  pw_context* context =
      pw_context_new(pw_thread_loop_get_loop(p.loop),
                     pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
  pw_core* core = context ? pw_context_connect(context, nullptr, 0) : nullptr;
  if (!core) {
    pw_thread_loop_unlock(p.loop);
    std::fprintf(stderr, "midi-probe: no PipeWire\n");
    return 1;
  }
  p.filter = pw_filter_new(core, argv[2],
                           pw_properties_new(PW_KEY_MEDIA_TYPE, "Midi", PW_KEY_MEDIA_CATEGORY,
                                             p.sink ? "Capture" : "Playback", PW_KEY_MEDIA_CLASS,
                                             p.sink ? "Midi/Sink" : "Midi/Source", PW_KEY_NODE_NAME,
                                             argv[2], PW_KEY_NODE_ALWAYS_PROCESS, "true", nullptr));
  spa_hook listener{};
  pw_filter_add_listener(p.filter, &listener, &kEvents, &p);
  p.port =
      pw_filter_add_port(p.filter, p.sink ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT,
                         PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0,
                         pw_properties_new(PW_KEY_FORMAT_DSP, "8 bit raw midi", PW_KEY_PORT_NAME,
                                           p.sink ? "input" : "output", nullptr),
                         nullptr, 0);
  const int rc = pw_filter_connect(p.filter, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0);
  pw_thread_loop_unlock(p.loop);
  if (rc < 0 || !p.port) {
    std::fprintf(stderr, "midi-probe: cannot connect (%d)\n", rc);
    return 1;
  }
  // Wait for the node to be in the graph.
  for (int i = 0; i < 500 && pw_filter_get_state(p.filter, nullptr) < PW_FILTER_STATE_PAUSED; ++i)
    usleep(10000);
  std::printf("READY\n");
  std::fflush(stdout);

  if (p.sink) {
    std::thread reader([&] {
      char c;
      while (read(STDIN_FILENO, &c, 1) > 0) {
      }
      p.stop = true;
    });
    reader.detach();
    while (!p.stop) {
      Event e;
      bool any = false;
      while (p.ring.pop(e)) {
        any = true;
        std::printf("EV %" PRIu64 " ", e.ns);
        for (uint32_t i = 0; i < e.size; ++i) std::printf("%02X", e.bytes[i]);
        std::printf("\n");
      }
      if (any) std::fflush(stdout);
      usleep(2000);
    }
  } else {
    char line[256];
    while (std::fgets(line, sizeof line, stdin)) {
      char* space = std::strchr(line, ' ');
      if (!space) continue;
      Event e{};
      e.ns = std::strtoull(line, nullptr, 10);
      for (char* h = space + 1; hex(h[0]) >= 0 && hex(h[1]) >= 0 && e.size < 8; h += 2)
        e.bytes[e.size++] = uint8_t(hex(h[0]) << 4 | hex(h[1]));
      // Sleep until the time has come, then hand it over at once.
      for (uint64_t now = now_ns(); now < e.ns; now = now_ns()) {
        const uint64_t left = e.ns - now;
        timespec ts{time_t(left / 1000000000ull), long(left % 1000000000ull)};
        nanosleep(&ts, nullptr);
      }
      p.ring.push(e);
    }
    usleep(100000);
  }
  pw_thread_loop_lock(p.loop);
  pw_filter_destroy(p.filter);
  pw_core_disconnect(core);
  pw_thread_loop_unlock(p.loop);
  pw_thread_loop_stop(p.loop);
  pw_context_destroy(context);
  pw_thread_loop_destroy(p.loop);
  pw_deinit();
  return 0;
}
