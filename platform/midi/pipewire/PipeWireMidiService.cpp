#include "platform/midi/pipewire/PipeWireMidiService.h"

#include <pipewire/pipewire.h>
#include <pipewire/thread.h>
#include <spa/control/control.h>
#include <spa/pod/builder.h>
#include <spa/support/thread.h>
#include <spa/utils/result.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/midi/pipewire/SpscRing.h"

namespace tiralo::midi {
namespace {

constexpr int kMaxSources = 16;
// Real-time priority of the player thread, below the graph's data threads (88 by default).
constexpr int kPlayerPriority = 70;
constexpr size_t kRingEntries = 16384;
constexpr int kStagingEntries = 4096 + 64;
// Before the first cycle tells its length, hand messages over this early.
constexpr uint64_t kDefaultLeadNs = 50'000'000;
// Messages this far behind the cycle were due while the graph did not run: drop them.
constexpr uint64_t kStaleNs = 1'000'000'000;
// Cycles a due message waits for a buffer before it counts as sent to nobody.
constexpr uint32_t kNoBufferGraceCycles = 4;

uint64_t monotonic_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

struct Entry {
  uint64_t due;    // CLOCK_MONOTONIC ns, the graph's clock
  uint64_t epoch;  // the port's epoch when it was handed over
  uint32_t port;
  uint8_t bytes[3];
  uint8_t length;
};

struct Staged {
  uint64_t due;
  uint64_t epoch;
  uint8_t bytes[3];
  uint8_t length;
};

// One output port. Never freed while the service lives, so the data thread can always look.
struct Port {
  std::atomic<void*> portData{nullptr};  // the filter's port, null when there is none
  std::atomic<uint64_t> epoch{1};        // entries handed over before the current epoch are dropped
  std::atomic<uint64_t> handed{0};       // entries pushed for this port
  std::atomic<uint64_t> finished{0};     // entries emitted or dropped by the data thread
  bool used = false;                     // owned by the caller's thread
  // Data thread only: handed-over entries in due order, equal times in arrival order.
  Staged staged[kStagingEntries];
  int stagedCount = 0;
  uint32_t cyclesWithoutBuffer = kNoBufferGraceCycles + 1;  // no buffer seen yet
};

class PipeWireMidiService final : public MidiService {
 public:
  PipeWireMidiService() { pw_init(nullptr, nullptr); }
  ~PipeWireMidiService() override { disposeClient(); }

  int64_t wallMicros() override {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
  }
  uint64_t hostTicks() override { return monotonic_ns(); }
  Timebase timebase() override { return {1, 1}; }

  void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 uint64_t deadline) override {
    if (deadline == UINT64_MAX) {
      cv.wait(lock);
      return;
    }
    // steady_clock is CLOCK_MONOTONIC, the graph's clock.
    cv.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline)));
  }

  int startThread(void (*fn)(void*), void* arg) override {
    fn_ = fn;
    arg_ = arg;
    // The context's thread utilities (the client's rt module, RTKit) give real-time
    // scheduling where the system allows it, below the graph's own threads.
    utils_ = context_ ? static_cast<spa_thread_utils*>(
                            pw_context_get_object(context_, SPA_TYPE_INTERFACE_ThreadUtils))
                      : nullptr;
    spa_thread* thread =
        utils_ ? spa_thread_utils_create(utils_, nullptr, &PipeWireMidiService::threadMain, this)
               : pw_thread_utils_create(nullptr, &PipeWireMidiService::threadMain, this);
    if (!thread) return errno ? -errno : -EAGAIN;
    if (utils_) {
      spa_thread_utils_acquire_rt(utils_, thread, kPlayerPriority);
    } else {
      pw_thread_utils_acquire_rt(thread, kPlayerPriority);
    }
    thread_ = thread;
    return 0;
  }

  void joinThread() override {
    if (!thread_) return;
    void* result = nullptr;
    if (utils_) {
      spa_thread_utils_join(utils_, thread_, &result);
    } else {
      pw_thread_utils_join(thread_, &result);
    }
    thread_ = nullptr;
  }

  int createClient(const char* name) override {
    clientName_ = name;
    loop_ = pw_thread_loop_new("tiralo-midi", nullptr);
    if (!loop_) return -errno;
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_),
                              pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
    if (!context_) return fail(-errno);
    if (pw_thread_loop_start(loop_) < 0) return fail(-EIO);
    pw_thread_loop_lock(loop_);
    core_ = pw_context_connect(context_, pw_properties_new(PW_KEY_APP_NAME, name, nullptr), 0);
    if (!core_) {
      const int status = errno ? -errno : -EIO;
      pw_thread_loop_unlock(loop_);
      return fail(status);
    }
    pw_core_add_listener(core_, &coreListener_, &kCoreEvents, this);
    filter_ = pw_filter_new(
        core_, name,
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Midi", PW_KEY_MEDIA_CATEGORY, "Playback",
                          PW_KEY_MEDIA_CLASS, "Midi/Source", PW_KEY_NODE_NAME, name,
                          PW_KEY_NODE_DESCRIPTION, name, PW_KEY_NODE_ALWAYS_PROCESS, "true",
                          PW_KEY_NODE_WANT_DRIVER, "true", nullptr));
    if (!filter_) {
      const int status = -errno;
      pw_thread_loop_unlock(loop_);
      return fail(status);
    }
    pw_filter_add_listener(filter_, &filterListener_, &kFilterEvents, this);
    int status = pw_filter_connect(filter_, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0);
    if (status >= 0) status = roundtripLocked();
    pw_thread_loop_unlock(loop_);
    if (status < 0) return fail(status);
    return 0;
  }

  void disposeClient() override {
    if (!loop_) return;
    pw_thread_loop_lock(loop_);
    if (filter_) {
      for (Port& port : ports_) port.portData.store(nullptr, std::memory_order_seq_cst);
      pw_filter_destroy(filter_);
      filter_ = nullptr;
    }
    if (core_) {
      spa_hook_remove(&coreListener_);
      pw_core_disconnect(core_);
      core_ = nullptr;
    }
    pw_thread_loop_unlock(loop_);
    pw_thread_loop_stop(loop_);
    if (context_) pw_context_destroy(context_);
    context_ = nullptr;
    pw_thread_loop_destroy(loop_);
    loop_ = nullptr;
  }

  int createSource(const char* name, uint32_t* source) override {
    int index = -1;
    for (int i = 0; i < kMaxSources; ++i) {
      if (!ports_[i].used) {
        index = i;
        break;
      }
    }
    if (index < 0) return -ENOSPC;
    Port& port = ports_[index];
    // Whatever is still in the ring for an earlier port in this place is stale now.
    port.epoch.fetch_add(1, std::memory_order_seq_cst);
    pw_thread_loop_lock(loop_);
    void* data = pw_filter_add_port(
        filter_, PW_DIRECTION_OUTPUT, PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0,
        pw_properties_new(PW_KEY_FORMAT_DSP, "8 bit raw midi", PW_KEY_PORT_NAME, name, nullptr),
        nullptr, 0);
    int status = data ? 0 : (errno ? -errno : -EIO);
    // Seen in the graph before the caller says it is open.
    if (status == 0) status = roundtripLocked();
    pw_thread_loop_unlock(loop_);
    if (status < 0) {
      if (data) removePort(data);
      return status;
    }
    port.used = true;
    port.portData.store(data, std::memory_order_seq_cst);
    *source = uint32_t(index + 1);
    return 0;
  }

  int setName(uint32_t source, const char* name) override {
    Port* port = find(source);
    if (!port) return -EINVAL;
    // The alias is what pw-link and JACK applications show as client:port.
    const std::string alias = clientName_ + ":" + name;
    spa_dict_item items[] = {SPA_DICT_ITEM_INIT(PW_KEY_PORT_NAME, name),
                             SPA_DICT_ITEM_INIT(PW_KEY_PORT_ALIAS, alias.c_str())};
    spa_dict dict = SPA_DICT_INIT(items, 2);
    pw_thread_loop_lock(loop_);
    int status = pw_filter_update_properties(filter_, port->portData.load(), &dict);
    if (status >= 0) status = roundtripLocked();
    pw_thread_loop_unlock(loop_);
    return status < 0 ? status : 0;
  }

  int setUniqueId(uint32_t source, int32_t uniqueId) override {
    Port* port = find(source);
    if (!port) return -EINVAL;
    const std::string value = std::to_string(uniqueId);
    spa_dict_item item = SPA_DICT_ITEM_INIT("tiralo.unique-id", value.c_str());
    spa_dict dict = SPA_DICT_INIT(&item, 1);
    pw_thread_loop_lock(loop_);
    int status = pw_filter_update_properties(filter_, port->portData.load(), &dict);
    if (status >= 0) status = roundtripLocked();
    pw_thread_loop_unlock(loop_);
    return status < 0 ? status : 0;
  }

  void dropPending(uint32_t source) override {
    if (Port* port = find(source)) port->epoch.fetch_add(1, std::memory_order_seq_cst);
  }

  int disposeSource(uint32_t source) override {
    Port* port = find(source);
    if (!port) return -EINVAL;
    // Let the last messages (sustain and notes off) go out: a linked port emits them in the
    // next cycle, an unlinked one drops them. Bounded, should the graph have stopped.
    const uint64_t handed = port->handed.load(std::memory_order_acquire);
    const uint64_t limit = monotonic_ns() + 4 * leadNs() + 100'000'000;
    while (port->finished.load(std::memory_order_acquire) < handed && monotonic_ns() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void* data = port->portData.exchange(nullptr, std::memory_order_seq_cst);
    port->epoch.fetch_add(1, std::memory_order_seq_cst);
    if (data) removePort(data);
    port->used = false;
    return 0;
  }

  uint64_t leadTicks() override { return leadNs(); }

  int emit(uint32_t source, const uint8_t* bytes, int length, uint64_t due) override {
    Port* port = find(source);
    if (!port || length < 1 || length > 3) return -EINVAL;
    Entry entry{};
    entry.due = due;
    entry.epoch = port->epoch.load(std::memory_order_acquire);
    entry.port = source - 1;
    std::memcpy(entry.bytes, bytes, size_t(length));
    entry.length = uint8_t(length);
    if (!ring_.push(entry)) return -ENOSPC;
    port->handed.fetch_add(1, std::memory_order_release);
    return 0;
  }

 private:
  static void* threadMain(void* self) {
    auto* s = static_cast<PipeWireMidiService*>(self);
    s->fn_(s->arg_);
    return nullptr;
  }

  Port* find(uint32_t source) {
    if (source == 0 || source > uint32_t(kMaxSources) || !ports_[source - 1].used) return nullptr;
    return &ports_[source - 1];
  }

  uint64_t leadNs() const {
    const uint64_t cycle = cycleNs_.load(std::memory_order_relaxed);
    // Two cycles plus room for a player that wakes late on a busy machine.
    return cycle == 0 ? kDefaultLeadNs : 2 * cycle + 10'000'000;
  }

  int fail(int status) {
    disposeClient();
    return status < 0 ? status : -EIO;
  }

  // Waits (thread loop locked) until the server has handled everything sent so far.
  int roundtripLocked() {
    pendingSync_ = pw_core_sync(core_, PW_ID_CORE, pendingSync_);
    const uint64_t limit = monotonic_ns() + 5'000'000'000ull;
    while (doneSync_ != pendingSync_) {
      if (coreError_ < 0) return coreError_;
      if (monotonic_ns() > limit) return -ETIMEDOUT;
      pw_thread_loop_timed_wait(loop_, 1);
    }
    return 0;
  }

  // Removes a port once the data thread cannot be looking at it any more.
  void removePort(void* data) {
    const uint64_t cycles = cycles_.load(std::memory_order_seq_cst);
    if (inProcess_.load(std::memory_order_seq_cst)) {
      const uint64_t limit = monotonic_ns() + 200'000'000;
      while (cycles_.load(std::memory_order_seq_cst) == cycles && monotonic_ns() < limit) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    pw_thread_loop_lock(loop_);
    pw_filter_remove_port(data);
    roundtripLocked();
    pw_thread_loop_unlock(loop_);
  }

  static void onCoreDone(void* self, uint32_t id, int seq) {
    auto* s = static_cast<PipeWireMidiService*>(self);
    if (id == PW_ID_CORE) s->doneSync_ = seq;
    pw_thread_loop_signal(s->loop_, false);
  }

  static void onCoreError(void* self, uint32_t id, int, int res, const char*) {
    auto* s = static_cast<PipeWireMidiService*>(self);
    if (id == PW_ID_CORE) s->coreError_ = res < 0 ? res : -EIO;
    pw_thread_loop_signal(s->loop_, false);
  }

  // Data thread: no allocation, no lock, no blocking.
  static void onProcess(void* self, spa_io_position* position) {
    static_cast<PipeWireMidiService*>(self)->process(position);
  }

  void stage(Port& port, const Entry& e) {
    if (port.stagedCount == kStagingEntries) {
      port.finished.fetch_add(1, std::memory_order_release);
      return;
    }
    int at = port.stagedCount;
    while (at > 0 && port.staged[at - 1].due > e.due) {
      port.staged[at] = port.staged[at - 1];
      --at;
    }
    port.staged[at] = Staged{e.due, e.epoch, {e.bytes[0], e.bytes[1], e.bytes[2]}, e.length};
    ++port.stagedCount;
  }

  void process(spa_io_position* position) {
    inProcess_.store(true, std::memory_order_seq_cst);
    const uint64_t start = position->clock.nsec;
    const uint32_t samples = uint32_t(position->clock.duration);
    // The cycle's length from its sample count and rate (next_nsec is not set by every driver).
    uint64_t cycleNs = 0;
    if (position->clock.rate.denom != 0) {
      cycleNs =
          uint64_t(samples) * 1000000000ull * position->clock.rate.num / position->clock.rate.denom;
    }
    cycleNs_.store(cycleNs, std::memory_order_relaxed);
    const uint64_t end = start + cycleNs;

    Entry e;
    while (ring_.pop(e)) {
      Port& port = ports_[e.port];
      if (e.epoch < port.epoch.load(std::memory_order_acquire)) {
        port.finished.fetch_add(1, std::memory_order_release);
        continue;
      }
      stage(port, e);
    }

    for (Port& port : ports_) {
      const uint64_t epoch = port.epoch.load(std::memory_order_acquire);
      void* data = port.portData.load(std::memory_order_seq_cst);
      pw_buffer* buffer = data ? pw_filter_dequeue_buffer(data) : nullptr;
      spa_data* d = nullptr;
      if (buffer && buffer->buffer->n_datas > 0 && buffer->buffer->datas[0].data) {
        d = &buffer->buffer->datas[0];
      }
      spa_pod_builder builder{};
      spa_pod_frame frame{};
      if (d) {
        spa_pod_builder_init(&builder, d->data, d->maxsize);
        spa_pod_builder_push_sequence(&builder, &frame, 0);
      }
      if (d) {
        port.cyclesWithoutBuffer = 0;
      } else if (!data) {
        port.cyclesWithoutBuffer = kNoBufferGraceCycles + 1;
      } else if (port.cyclesWithoutBuffer <= kNoBufferGraceCycles) {
        ++port.cyclesWithoutBuffer;
      }
      // Emit (or, with no buffer, drop) what falls due in this cycle; keep the rest.
      int kept = 0;
      uint64_t finished = 0;
      for (int i = 0; i < port.stagedCount; ++i) {
        const Staged& s = port.staged[i];
        if (s.epoch < epoch || !data) {
          ++finished;
          continue;
        }
        // Not yet due; or due but this cycle has no buffer although the last ones had (the
        // peer has not given it back yet, or the graph stalled): keep it, late rather than
        // lost. A port nobody links never gets a buffer, so what falls due is dropped after
        // a few cycles.
        if (s.due >= end || (!d && port.cyclesWithoutBuffer <= kNoBufferGraceCycles)) {
          port.staged[kept++] = s;
          continue;
        }
        ++finished;
        if (!d || s.due + kStaleNs < start) continue;
        const uint32_t offset = cycle_offset(s.due, start, cycleNs, samples);
        spa_pod_builder_control(&builder, offset, SPA_CONTROL_Midi);
        spa_pod_builder_bytes(&builder, s.bytes, s.length);
      }
      port.stagedCount = kept;
      if (finished) port.finished.fetch_add(finished, std::memory_order_release);
      if (buffer) {
        if (d) {
          spa_pod_builder_pop(&builder, &frame);
          // An overflowing builder leaves an unusable pod: send an empty cycle then.
          const uint32_t size = builder.state.offset <= d->maxsize ? builder.state.offset : 0;
          d->chunk->offset = 0;
          d->chunk->size = size;
          d->chunk->stride = 1;
          d->chunk->flags = 0;
        }
        pw_filter_queue_buffer(data, buffer);
      }
    }
    cycles_.fetch_add(1, std::memory_order_seq_cst);
    inProcess_.store(false, std::memory_order_seq_cst);
  }

  static constexpr pw_core_events kCoreEvents = [] {
    pw_core_events ev{};
    ev.version = PW_VERSION_CORE_EVENTS;
    ev.done = onCoreDone;
    ev.error = onCoreError;
    return ev;
  }();
  static constexpr pw_filter_events kFilterEvents = [] {
    pw_filter_events ev{};
    ev.version = PW_VERSION_FILTER_EVENTS;
    ev.process = onProcess;
    return ev;
  }();

  std::string clientName_;
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_filter* filter_ = nullptr;
  spa_hook coreListener_{};
  spa_hook filterListener_{};
  int pendingSync_ = 0;
  int doneSync_ = -1;
  int coreError_ = 0;
  spa_thread* thread_ = nullptr;
  spa_thread_utils* utils_ = nullptr;
  void (*fn_)(void*) = nullptr;
  void* arg_ = nullptr;
  SpscRing<Entry, kRingEntries> ring_;
  Port ports_[kMaxSources];
  std::atomic<uint64_t> cycleNs_{0};
  std::atomic<uint64_t> cycles_{0};
  std::atomic<bool> inProcess_{false};
};

}  // namespace

std::unique_ptr<MidiService> pipewire_midi_service() {
  return std::make_unique<PipeWireMidiService>();
}

}  // namespace tiralo::midi
