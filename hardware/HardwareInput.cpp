#include "hardware/HardwareInput.h"

#include <signal.h>
#include <time.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/Clock.h"
#include "common/StatusLine.h"
#include "packet/HardwareOutput.h"

namespace tiralo {

using audio::ObjectID;
using audio::Scope;
using audio::Status;

std::atomic<int32_t> g_running{1};

namespace {

constexpr unsigned kNameBytes = 256;
constexpr long kSupervisionNs = 50000000;  // 50 ms

// Base-10 digits only, the whole argument, no sign or spaces; false on overflow.
bool parse_object_id(const char* text, uint64_t& out) {
  if (!*text) return false;
  uint64_t v = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + uint64_t(*p - '0');
    if (v > UINT32_MAX) return false;
  }
  out = v;
  return true;
}

bool contains_ignoring_case(const char* haystack, const char* needle) {
  const size_t n = std::strlen(needle);
  for (const char* h = haystack; *h; ++h) {
    size_t i = 0;
    while (i < n && h[i] &&
           std::tolower((unsigned char)h[i]) == std::tolower((unsigned char)needle[i]))
      ++i;
    if (i == n) return true;
  }
  return n == 0;
}

// A property string as the platform hands it over: at most 255 bytes and a NUL.
void copy_truncated(char (&out)[kNameBytes], const std::string& value) {
  std::memset(out, 0, sizeof out);
  std::strncpy(out, value.c_str(), kNameBytes - 1);
}

bool has_input_channels(audio::AudioSystem& sys, ObjectID device) {
  std::vector<uint32_t> streams;
  if (sys.getStreamConfiguration(device, Scope::Input, streams) != 0) return false;
  for (uint32_t c : streams)
    if (c != 0) return true;
  return false;
}

void sleep_supervision_period() {
  struct timespec ts {
    0, kSupervisionNs
  };
  nanosleep(&ts, nullptr);  // a signal cuts it short; the loop then sees g_running
}

// What set-up has built so far. Released as the platform's own teardown goes: the unit
// (uninitialise, dispose), then the buffers, then the output queue.
struct SetUp {
  std::unique_ptr<audio::InputUnit> unit;
  bool initialized = false;
  std::vector<float> samples;
  CaptureBufferList bufferList{};
  bool queueStarted = false;

  void release() {
    if (initialized && unit) (void)unit->uninitialize();  // teardown: nothing left to report
    initialized = false;
    unit.reset();
    std::vector<float>().swap(samples);
    bufferList = CaptureBufferList{};
    if (queueStarted) tiralo_hardware_output_stop();
    queueStarted = false;
  }
  ~SetUp() { release(); }
};

// The largest cycle the device may run, within the slice and the packet ceiling.
uint32_t slice_limit(audio::AudioSystem& sys, ObjectID device, uint32_t framesPerSlice) {
  uint32_t lo = 0, hi = 0;
  if (sys.getBufferFrameSizeRange(device, Scope::Input, lo, hi) != 0 || hi <= framesPerSlice)
    return framesPerSlice;
  return hi > kHardwareMaxFramesPerSlice ? kHardwareMaxFramesPerSlice : hi;
}

int fail(SetUp& setup, int status) {
  setup.release();
  return status;
}

}  // namespace

void sig_handler(int) { g_running.store(0, std::memory_order_relaxed); }

bool install_signal_handlers() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = sig_handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  if (sigaction(SIGINT, &sa, nullptr) != 0) return false;
  if (sigaction(SIGTERM, &sa, nullptr) != 0) return false;
  struct sigaction ignore;
  std::memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  return sigaction(SIGPIPE, &ignore, nullptr) == 0;
}

int device_is_alive(audio::AudioSystem& sys, ObjectID device) {
  uint32_t alive = 0;
  if (sys.getIsAlive(device, alive) != 0) return 0;
  return alive != 0 ? 1 : 0;
}

void InputRenderCallback(void* refCon, const audio::RenderCycle& cycle, uint32_t frames) {
  auto* ctx = static_cast<CaptureContext*>(refCon);
  if (!ctx || frames == 0) return;
  if (frames > ctx->framesPerSlice.load(std::memory_order_relaxed)) {
    ctx->rejectedBlocks.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  CaptureBufferList* list = ctx->bufferList;
  list->numberChannels = ctx->channels;
  list->dataByteSize = frames * ctx->channels * 4u;
  list->data = ctx->samples;
  uint32_t rendered = 0;
  const Status s = ctx->unit->render(cycle, frames, list->data, list->dataByteSize, rendered);
  if (s != 0) {
    ctx->lastRenderStatus.store(s, std::memory_order_relaxed);
    ctx->renderFailures.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  ctx->renderSuccesses.fetch_add(1, std::memory_order_relaxed);
  const uint32_t frameBytes = 4u * ctx->channels;
  if (!list->data || rendered < frameBytes) return;
  const uint32_t total = rendered / frameBytes;
  const uint32_t chunk = ctx->packetFrames ? ctx->packetFrames : total;
  for (uint32_t done = 0; done < total;) {
    const uint32_t n = total - done < chunk ? total - done : chunk;
    // A full queue drops the packet and counts it; the stream reader sees the gap.
    (void)tiralo_hardware_output_enqueue(list->data + size_t(done) * ctx->channels, n,
                                         ctx->sampleRate);
    done += n;
  }
}

ObjectID tiralo_hardware_choose_device(audio::AudioSystem& sys, const char* argument) {
  if (!argument) argument = "";
  std::vector<ObjectID> devices;
  if (sys.getDevices(devices) != 0) return audio::kNoObject;

  if (argument[0] == '\0' || std::strcmp(argument, "default") == 0) {
    ObjectID device = audio::kNoObject;
    if (sys.getDefaultInputDevice(device) != 0) return audio::kNoObject;
    return device;
  }

  if (!devices.empty()) {
    uint64_t number = 0;
    if (parse_object_id(argument, number) && number != 0) {
      for (ObjectID id : devices)
        if (id == number) return id;
    }
    for (ObjectID id : devices) {
      std::string uid;
      if (sys.getDeviceUID(id, uid) != 0) continue;
      char buffer[kNameBytes];
      copy_truncated(buffer, uid);
      if (std::strcmp(buffer, argument) == 0) return id;
    }
    // A sound card often appears twice under one name, as an output and an input device:
    // a name match with input channels wins over one without, in list order otherwise.
    ObjectID withoutInputs = audio::kNoObject;
    for (ObjectID id : devices) {
      std::string name;
      if (sys.getDeviceName(id, name) != 0) continue;
      char buffer[kNameBytes];
      copy_truncated(buffer, name);
      if (buffer[0] == '\0' || !contains_ignoring_case(buffer, argument)) continue;
      if (has_input_channels(sys, id)) return id;
      if (withoutInputs == audio::kNoObject) withoutInputs = id;
    }
    if (withoutInputs != audio::kNoObject) return withoutInputs;
  }

  char requested[kNameBytes];
  copy_single_line(requested, kNameBytes, argument);
  status_line(stderr, "[CoreAudioCapture] Requested input device '%s' was not found.\n", requested);
  return audio::kNoObject;
}

int capture_device(audio::AudioSystem& sys, ObjectID device) {
  SetUp setup;

  // 1. Name for messages.
  char name[kNameBytes];
  {
    std::string value;
    if (sys.getDeviceName(device, value) != 0 || value.empty()) value = "unnamed device";
    copy_single_line(name, kNameBytes, value.c_str());
    if (name[0] == '\0') copy_single_line(name, kNameBytes, "unnamed device");
  }

  // 2-3. Input channels, capped at the packet's 32.
  std::vector<uint32_t> streams;
  uint64_t physical = 0;
  if (sys.getStreamConfiguration(device, Scope::Input, streams) == 0)
    for (uint32_t c : streams) physical += c;
  if (physical == 0) {
    status_line(stderr, "[CoreAudioCapture] Audio device '%s' (ID %u) has 0 input channels.\n",
                name, device);
    return 1;
  }
  const uint32_t channels =
      physical > kHardwareMaxChannels ? kHardwareMaxChannels : uint32_t(physical);
  status_line(stderr, "[CoreAudioCapture] Starting capture on '%s' (ID %u, %u physical channels)\n",
              name, device, channels);

  // 4. The input unit.
  if (!sys.hasInputUnitComponent()) {
    status_line(stderr, "[CoreAudioCapture] Failed to find HAL Output component.\n");
    return 1;
  }
  if (Status s = sys.newInputUnit(setup.unit); s != 0 || !setup.unit) {
    status_line(stderr, "[CoreAudioCapture] Failed to create AUHAL instance (status: %d).\n",
                s != 0 ? s : int32_t(status::kUnspecified));
    return fail(setup, 1);
  }
  audio::InputUnit& unit = *setup.unit;

  // 5-6. Input on, output off, the device.
  if (Status s = unit.enableIO(Scope::Input, 1, true)) {
    status_line(stderr, "[CoreAudioCapture] Failed to enable Input on AUHAL (status: %d).\n", s);
    return fail(setup, 1);
  }
  (void)unit.enableIO(Scope::Output, 0, false);
  if (Status s = unit.setCurrentDevice(device)) {
    status_line(stderr, "[CoreAudioCapture] Failed to set AUHAL device to %u (status: %d).\n",
                device, s);
    return fail(setup, 1);
  }

  // 7-8. Frames per slice from the device buffer, within 64..8192.
  uint32_t deviceFrames = 0;
  if (sys.getBufferFrameSize(device, Scope::Input, deviceFrames) != 0) deviceFrames = 0;
  uint32_t framesPerSlice = deviceFrames == 0 ? kHardwareDefaultFramesPerSlice : deviceFrames;
  if (framesPerSlice < kHardwareMinFramesPerSlice) framesPerSlice = kHardwareMinFramesPerSlice;
  if (framesPerSlice > kHardwareMaxFramesPerSlice) {
    status_line(stderr,
                "[CoreAudioCapture] Device buffer of %u frames exceeds the %u-frame packet "
                "ceiling.\n",
                deviceFrames, kHardwareMaxFramesPerSlice);
    return fail(setup, 1);
  }
  // A graph that changes its cycle during the capture (PipeWire follows its clients'
  // latencies) may hand over blocks up to its largest cycle: accept those too.
  const uint32_t sliceLimit = slice_limit(sys, device, framesPerSlice);
  if (Status s = unit.setMaximumFramesPerSlice(sliceLimit)) {
    status_line(stderr,
                "[CoreAudioCapture] Failed to set maximum frames per slice to %u (status: %d).\n",
                sliceLimit, s);
    return fail(setup, 1);
  }

  // 9. Rate: the device side of the unit, else the nominal rate, else 48000.
  auto usable = [](double r) { return r >= kHardwareMinRate && r <= kHardwareMaxRate; };
  double rate = 0;
  audio::StreamFormat deviceFormat;
  if (unit.getStreamFormat(Scope::Input, 1, deviceFormat) == 0) rate = deviceFormat.sampleRate;
  if (!usable(rate)) {
    if (sys.getNominalSampleRate(device, rate) != 0) rate = 0;
    if (!usable(rate)) rate = kHardwareFallbackRate;
  }

  // 10. Client format: packed interleaved float32 at that rate.
  audio::StreamFormat client;
  client.sampleRate = rate;
  client.channelsPerFrame = channels;
  client.interleavedFloat32 = true;
  if (Status s = unit.setStreamFormat(Scope::Output, 1, client)) {
    status_line(stderr, "[CoreAudioCapture] Failed to set stream format on AUHAL (status: %d).\n",
                s);
    return fail(setup, 1);
  }

  // 11. Context and callback.
  static CaptureContext ctx;  // outlives the unit: the callback may run until stop returns
  ctx.unit = &unit;
  ctx.channels = channels;
  ctx.sampleRate = 0;
  ctx.samples = nullptr;
  ctx.bufferList = nullptr;
  ctx.framesPerSlice.store(sliceLimit);
  ctx.packetFrames = sliceLimit;
  ctx.renderFailures.store(0);
  ctx.renderSuccesses.store(0);
  ctx.rejectedBlocks.store(0);
  ctx.lastRenderStatus.store(0);
  if (Status s = unit.setInputCallback(InputRenderCallback, &ctx)) {
    status_line(stderr, "[CoreAudioCapture] Failed to set input callback on AUHAL (status: %d).\n",
                s);
    return fail(setup, 1);
  }

  // 12. Initialise.
  if (Status s = unit.initialize()) {
    status_line(stderr, "[CoreAudioCapture] Failed to initialize AUHAL (status: %d).\n", s);
    return fail(setup, 1);
  }
  setup.initialized = true;

  // 13. What the unit actually agreed to.
  audio::StreamFormat negotiated;
  if (Status s = unit.getStreamFormat(Scope::Output, 1, negotiated)) {
    status_line(stderr, "[CoreAudioCapture] Failed to read back stream format (status: %d).\n", s);
    return fail(setup, 1);
  }
  const double rounded = negotiated.sampleRate + 0.5;
  // A value beyond 32 bits (or not a number) is as unusable as 0; never convert it.
  const uint32_t sampleRate = rounded >= 0 && rounded < 4294967296.0 ? uint32_t(rounded) : 0;
  if (sampleRate < uint32_t(kHardwareMinRate) || sampleRate > uint32_t(kHardwareMaxRate)) {
    status_line(stderr, "[CoreAudioCapture] AUHAL negotiated an unusable sample rate of %u Hz.\n",
                sampleRate);
    return fail(setup, 1);
  }
  if (negotiated.channelsPerFrame != channels) {
    status_line(stderr, "[CoreAudioCapture] AUHAL negotiated %u channels, not the %u requested.\n",
                negotiated.channelsPerFrame, channels);
    return fail(setup, 1);
  }
  ctx.sampleRate = sampleRate;

  // 14. Buffers: room for the packet ceiling, so the slice limit can follow the device's
  // largest cycle upwards during the capture without a new buffer.
  try {
    setup.samples.assign(size_t(kHardwareMaxFramesPerSlice) * channels, 0.f);
  } catch (const std::bad_alloc&) {
    status_line(stderr, "[CoreAudioCapture] Failed to allocate capture buffers.\n");
    return fail(setup, 1);
  }
  setup.bufferList.numberChannels = channels;
  setup.bufferList.dataByteSize = sliceLimit * channels * 4u;
  setup.bufferList.data = setup.samples.data();
  ctx.samples = setup.samples.data();
  ctx.bufferList = &setup.bufferList;

  // 15-17. Output queue, signals, start.
  if (tiralo_hardware_output_start(channels, sliceLimit) != 0) {
    status_line(stderr, "[CoreAudioCapture] Failed to start the hardware output queue.\n");
    return fail(setup, 1);
  }
  setup.queueStarted = true;
  if (!install_signal_handlers()) {
    status_line(stderr, "[CoreAudioCapture] Failed to install signal handlers.\n");
    return fail(setup, 1);
  }
  if (Status s = unit.start()) {
    status_line(stderr, "[CoreAudioCapture] Failed to start AUHAL (status: %d).\n", s);
    return fail(setup, 1);
  }

  // 18. Ready.
  status_line(stderr,
              "READY: TLHW/1 AUHAL capture active on '%s' (ID %u) at %u Hz Float32, %u channels, "
              "%u frames per slice\n",
              name, device, sampleRate, channels, framesPerSlice);

  // 19. Supervise until a signal, a closed output or a lost device.
  TiraloDeviceWatch watch;
  TiraloDeviceWatch_Init(&watch, monotonic_ms());
  uint64_t reportedFailures = 0;
  uint64_t reportedRejected = 0;
  int status = 0;
  for (;;) {
    if (g_running.load(std::memory_order_relaxed) == 0) break;
    sleep_supervision_period();
    const uint64_t failures = ctx.renderFailures.load(std::memory_order_relaxed);
    if (failures != reportedFailures) {
      status_line(stderr, "WARN: AudioUnitRender failed %llu time(s) total (last status %d).\n",
                  (unsigned long long)failures,
                  ctx.lastRenderStatus.load(std::memory_order_relaxed));
      reportedFailures = failures;
    }
    const uint64_t rejected = ctx.rejectedBlocks.load(std::memory_order_relaxed);
    if (rejected != reportedRejected) {
      status_line(stderr, "WARN: Rejected %llu device block(s) exceeding the %u-frame slice.\n",
                  (unsigned long long)rejected, ctx.framesPerSlice.load());
      reportedRejected = rejected;
    }
    if (!tiralo_hardware_output_is_running()) {
      status_line(stderr, "[CoreAudioCapture] stdout closed; stopping capture.\n");
      break;
    }
    if (g_running.load(std::memory_order_relaxed) == 0) break;
    int32_t alive = -1;
    if (TiraloDeviceWatch_ShouldProbeDevice(&watch)) {
      alive = device_is_alive(sys, device);
      // The graph's largest cycle may grow meanwhile (a client or the user raised it).
      const uint32_t limit = slice_limit(sys, device, framesPerSlice);
      if (limit > ctx.framesPerSlice.load(std::memory_order_relaxed))
        ctx.framesPerSlice.store(limit, std::memory_order_relaxed);
    }
    const uint64_t successes = ctx.renderSuccesses.load(std::memory_order_relaxed);
    const int32_t fault =
        TiraloDeviceWatch_Update(&watch, monotonic_ms(), successes,
                                 ctx.renderFailures.load(std::memory_order_relaxed), alive);
    if (fault != 0) {
      status_line(stderr,
                  "DEVICE_LOST: %s on '%s' (ID %u) after %llu successful render(s); stopping "
                  "capture.\n",
                  TiraloDeviceWatch_FaultReason(fault), name, device,
                  (unsigned long long)successes);
      status = 3;
      break;
    }
  }

  // Stopping: the unit first, so no callback enqueues into a stopping queue.
  status_line(stderr, "[CoreAudioCapture] Stopping capture...\n");
  (void)unit.stop();  // stopping: a refusal changes nothing about what follows
  tiralo_hardware_output_stop();
  setup.queueStarted = false;
  setup.release();
  ctx.unit = nullptr;
  ctx.samples = nullptr;
  ctx.bufferList = nullptr;
  status_line(stderr, "[CoreAudioCapture] Stopped.\n");
  return status;
}

int tiralo_hardware_input_main(int argc, char** argv, audio::AudioSystem& sys) {
  const char* argument = argc > 1 && argv[1] ? argv[1] : "default";
  const ObjectID device = tiralo_hardware_choose_device(sys, argument);
  if (device == audio::kNoObject) {
    status_line(stderr, "[CoreAudioCapture] No valid audio device found for capture.\n");
    return 1;
  }
  return capture_device(sys, device);
}

}  // namespace tiralo
