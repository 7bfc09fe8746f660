/*
 * Implements the scripted input unit on top of a SimAudioSystem. Each configuration call first
 * looks up its step in the scenario's failure map, then checks and records settings, which stay
 * fixed once initialize succeeds. initialize settles the negotiated format from the client format,
 * or else the device format, with the scenario's overrides applied. start opens a SimInputStream
 * on the device and launches ioMain, which paces cycles on absolute monotonic deadlines and
 * invokes the callback. The callback's render call finds its cycle through the CycleState that
 * ioMain passes in. stop joins the thread before releasing the stream and device, so the IO thread
 * never outlives them.
 */
#include "platform/audio/sim/SimInputUnit.h"

#include <errno.h>
#include <time.h>

namespace tiralo::audio {

namespace {

// Nanoseconds on CLOCK_MONOTONIC, the same clock sleep_until_ns waits on, so deadlines computed
// from this value can be passed straight to it.
uint64_t monotonic_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

void sleep_until_ns(uint64_t deadline) {
  struct timespec ts;
  ts.tv_sec = time_t(deadline / 1000000000ull);
  ts.tv_nsec = long(deadline % 1000000000ull);
  // The wait uses an absolute deadline, so retrying after a signal interruption waits only for
  // what remains, never a full period again.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

// ioMain sleeps in slices of at most this length, so stop() waits at most about 10 ms for the
// join, even with long buffer periods.
constexpr uint64_t kStopPollNs = 10000000;  // a stop request is seen within 10 ms
// If a cycle wakes more than 200 ms late, ioMain rebases its timeline instead of firing a burst of
// back-to-back catch-up cycles.
constexpr uint64_t kMaxLagNs = 200000000;   // further behind than this, skip ahead

// Half-open window [atMs, atMs + durationMs). For example, atMs 100 and durationMs 50 make the
// fault active from 100 to 149 ms; a durationMs of 0 leaves it active from atMs on.
bool fault_active(const SimIoFault& f, uint64_t elapsedMs) {
  return elapsedMs >= f.atMs && (f.durationMs == 0 || elapsedMs < f.atMs + f.durationMs);
}

}  // namespace

SimInputUnit::SimInputUnit(SimAudioSystem& system) : system_(system) {}

SimInputUnit::~SimInputUnit() { stop(); }

// Returns the scenario's status for this step, or kOk. A nonzero status makes each caller's `if
// (Status s = ...)` return at once, so a scripted failure takes precedence over every other check,
// including the initialized check.
Status SimInputUnit::scripted(const char* step) const {
  const auto& failures = system_.inputUnitConfig().failures;
  auto it = failures.find(step);
  return it == failures.end() ? status::kOk : it->second;
}

Status SimInputUnit::enableIO(Scope scope, uint32_t element, bool enable) {
  if (Status s = scripted("enableIO")) return s;
  if (initialized_) return unit_status::kInitialized;
  // Input is element 1 and output is element 0; any other pairing is a parameter error.
  if (scope == Scope::Input && element == 1) {
    inputEnabled_ = enable;
  } else if (scope == Scope::Output && element == 0) {
    outputEnabled_ = enable;
  } else {
    return status::kParamError;
  }
  return status::kOk;
}

Status SimInputUnit::setCurrentDevice(ObjectID device) {
  if (Status s = scripted("setCurrentDevice")) return s;
  if (initialized_) return unit_status::kInitialized;
  auto found = system_.findDevice(device);
  // The device must exist, be alive and have at least one input channel, summed over all its input
  // streams.
  if (!found || !found->alive() || found->inputChannelCount() == 0)
    return unit_status::kInvalidPropertyValue;
  deviceID_ = device;
  return status::kOk;
}

Status SimInputUnit::setMaximumFramesPerSlice(uint32_t frames) {
  if (Status s = scripted("setMaximumFramesPerSlice")) return s;
  if (initialized_) return unit_status::kInitialized;
  if (frames == 0) return status::kParamError;
  maxFrames_ = frames;
  return status::kOk;
}

// The rate comes from the scenario's deviceSideRate if set, else from the device's nominal rate,
// or 0 if that read fails. The channel count is the sum of the input streams, so streams {2,1}
// give 3.
Status SimInputUnit::deviceFormat(StreamFormat& out) const {
  auto device = system_.findDevice(deviceID_);
  if (!device) return unit_status::kUninitialized;
  StreamFormat f;
  if (system_.inputUnitConfig().deviceSideRate) {
    f.sampleRate = *system_.inputUnitConfig().deviceSideRate;
  } else if (system_.getNominalSampleRate(deviceID_, f.sampleRate) != status::kOk) {
    f.sampleRate = 0;
  }
  f.channelsPerFrame = device->inputChannelCount();
  out = f;
  return status::kOk;
}

// Input scope, element 1, is the device side. Output scope, element 1, is the client side: the
// negotiated format after initialize, else the format set by the client, else the device format.
Status SimInputUnit::getStreamFormat(Scope scope, uint32_t element, StreamFormat& out) {
  if (scope == Scope::Input && element == 1) {
    if (Status s = scripted("getDeviceFormat")) return s;
    return deviceFormat(out);
  }
  if (scope == Scope::Output && element == 1) {
    if (Status s = scripted("getClientFormat")) return s;
    if (initialized_) {
      out = negotiated_;
      return status::kOk;
    }
    if (clientFormat_) {
      out = *clientFormat_;
      return status::kOk;
    }
    return deviceFormat(out);
  }
  return status::kParamError;
}

Status SimInputUnit::setStreamFormat(Scope scope, uint32_t element, const StreamFormat& format) {
  if (Status s = scripted("setStreamFormat")) return s;
  if (initialized_) return unit_status::kInitialized;
  if (scope != Scope::Output || element != 1) return status::kParamError;
  // Writing the check as !(rate > 0) also rejects NaN.
  if (!format.interleavedFloat32 || !(format.sampleRate > 0) || format.channelsPerFrame == 0)
    return status::kUnsupportedFormat;
  // The channel limit is checked only if the current device is found; with no device set, any
  // nonzero channel count is accepted.
  if (auto device = system_.findDevice(deviceID_)) {
    if (format.channelsPerFrame > device->inputChannelCount()) return status::kUnsupportedFormat;
  }
  clientFormat_ = format;
  return status::kOk;
}

Status SimInputUnit::setInputCallback(InputCallback callback, void* refCon) {
  if (Status s = scripted("setInputCallback")) return s;
  // Refused while the IO thread exists, because ioMain reads callback_ and refCon_ without a lock.
  if (io_.joinable()) return unit_status::kCannotDoInCurrentContext;  // the IO thread reads it
  callback_ = callback;
  refCon_ = refCon;
  return status::kOk;
}

Status SimInputUnit::initialize() {
  if (Status s = scripted("initialize")) return s;
  // A repeated initialize keeps the existing negotiated format.
  if (initialized_) return status::kOk;
  if (!system_.findDevice(deviceID_)) return status::kBadDevice;
  StreamFormat f;
  if (clientFormat_) {
    f = *clientFormat_;
  } else if (Status s = deviceFormat(f)) {
    return s;
  }
  const auto& cfg = system_.inputUnitConfig();
  // The overrides apply on top of the requested format: a request for 48000 with negotiatedRate
  // 44100 negotiates 44100, and start opens the stream at 44100.
  if (cfg.negotiatedRate) f.sampleRate = *cfg.negotiatedRate;
  if (cfg.negotiatedChannels) f.channelsPerFrame = *cfg.negotiatedChannels;
  negotiated_ = f;
  initialized_ = true;
  return status::kOk;
}

Status SimInputUnit::uninitialize() {
  // The thread is stopped before the unit leaves the initialized state, so the IO thread never
  // runs while the format can change.
  stop();
  initialized_ = false;
  return status::kOk;
}

Status SimInputUnit::start() {
  if (Status s = scripted("start")) return s;
  // Starting a running unit succeeds without reopening the stream.
  if (io_.joinable()) return status::kOk;
  if (!initialized_) return unit_status::kUninitialized;
  if (!inputEnabled_ || !callback_) return unit_status::kCannotDoInCurrentContext;
  auto device = system_.findDevice(deviceID_);
  if (!device || !device->alive()) return status::kBadDevice;
  if (!(negotiated_.sampleRate > 0) || negotiated_.channelsPerFrame == 0)
    return status::kUnsupportedFormat;
  std::unique_ptr<SimInputStream> stream;
  if (Status s = device->openInput(negotiated_.sampleRate, negotiated_.channelsPerFrame, stream))
    return s;
  uint32_t frames = 0;
  // A cycle is the device's input buffer frame size; if that read fails or returns 0, maxFrames_
  // is used.
  if (system_.getBufferFrameSize(deviceID_, Scope::Input, frames) != status::kOk || frames == 0)
    frames = maxFrames_;
  // All of these are written before the thread is created; thread creation orders the writes
  // before ioMain reads them unlocked.
  device_ = std::move(device);
  stream_ = std::move(stream);
  ioFaults_ = device_->ioFaults();
  cycleFrames_ = frames;
  // Clears a stop request left over from an earlier run, so the unit can be restarted.
  stopRequested_.store(false, std::memory_order_release);
  io_ = std::thread([this] { ioMain(); });
  return status::kOk;
}

Status SimInputUnit::stop() {
  // The thread is joined before the stream and device are released, so render never uses a
  // destroyed stream.
  if (!io_.joinable()) return status::kOk;
  stopRequested_.store(true, std::memory_order_release);
  io_.join();
  stream_.reset();
  device_.reset();
  return status::kOk;
}

Status SimInputUnit::render(const RenderCycle& cycle, uint32_t frames, float* data,
                            uint32_t capacityBytes, uint32_t& bytesRendered) {
  // cycle.backend is a CycleState only in cycles that come from this unit's ioMain; a missing
  // state or another unit's cycle is rejected.
  const auto* state = static_cast<const CycleState*>(cycle.backend);
  if (!state || state->unit != this || !stream_) return unit_status::kCannotDoInCurrentContext;
  // A RenderFails fault surfaces here, as the status render returns.
  if (state->failStatus != status::kOk) return state->failStatus;
  // An Oversize fault with frames 0 asks for 2 × maxFrames_, so it always trips this limit.
  if (frames > maxFrames_) return unit_status::kTooManyFramesToProcess;
  // The byte count is computed in 64 bits: for example, 512 frames × 2 channels × 4 bytes = 4096.
  const uint64_t bytes = uint64_t(frames) * negotiated_.channelsPerFrame * 4u;
  if (!data || bytes > capacityBytes) return status::kParamError;
  if (Status s = stream_->render(cycle.sampleTime, frames, data)) return s;
  bytesRendered = uint32_t(bytes);
  return status::kOk;
}

// One cycle per buffer period on absolute deadlines, so the pace does not drift with the
// callback's own run time. A cycle whose callback is suppressed still advances time.
void SimInputUnit::ioMain() {
  const double rate = negotiated_.sampleRate;
  const uint64_t startNs = monotonic_ns();
  uint64_t baseNs = startNs;
  uint64_t baseSample = 0;
  uint64_t sampleTime = 0;
  bool dead = false;
  CycleState state;
  state.unit = this;
  RenderCycle cycle;
  cycle.backend = &state;
  cycle.bus = 1;

  while (!stopRequested_.load(std::memory_order_acquire)) {
    // Each deadline is measured from the base, not from the previous deadline. For example, at
    // 48000 Hz with 480-frame cycles, cycle n ends (n+1) × 10 ms after baseNs.
    const uint64_t deadline =
        baseNs + uint64_t(double(sampleTime + cycleFrames_ - baseSample) * 1e9 / rate);
    uint64_t now = monotonic_ns();
    while (now < deadline && !stopRequested_.load(std::memory_order_acquire)) {
      sleep_until_ns(deadline - now > kStopPollNs ? now + kStopPollNs : deadline);
      now = monotonic_ns();
    }
    if (stopRequested_.load(std::memory_order_acquire)) break;
    // Setting baseSample to the next cycle's end puts the next deadline exactly one period after
    // now.
    if (now > deadline + kMaxLagNs) {  // the machine stalled us; resume from here
      baseNs = now;
      baseSample = sampleTime + cycleFrames_;
    }

    // Faults are timed in the stream's own time (the frames it has run), not the wall
    // clock's: a cycle's fault does not depend on how late the machine let it run, so the
    // number of failing cycles is exact.
    const uint64_t elapsedMs = uint64_t(double(sampleTime) * 1000.0 / rate);
    // dead stays set for the rest of the run; a removed device stops delivery at once.
    bool deliver = !dead && !device_->removed();
    uint32_t frames = cycleFrames_;
    state.failStatus = status::kOk;
    for (const SimIoFault& f : ioFaults_) {
      if (!fault_active(f, elapsedMs)) continue;
      switch (f.kind) {
        case SimIoFault::Kind::Dies:
          // deviceDied is called only on the first active cycle of a Dies fault in this run.
          if (!dead) system_.deviceDied(*device_);
          dead = true;
          deliver = false;
          break;
        case SimIoFault::Kind::CallbacksStop:
          deliver = false;
          break;
        case SimIoFault::Kind::RenderFails:
          state.failStatus = f.status;
          break;
        case SimIoFault::Kind::Oversize:
          // Only the frame count passed to the callback changes; sampleTime still advances by
          // cycleFrames_.
          frames = f.frames ? f.frames : maxFrames_ * 2;
          break;
      }
    }
    // The alive check also covers a device made not alive by a scripted world event.
    if (deliver && device_->alive()) {
      cycle.sampleTime = sampleTime;
      callback_(refCon_, cycle, frames);
    }
    // Time advances on every cycle, including suppressed ones, so fault timing and sample times
    // stay continuous.
    sampleTime += cycleFrames_;
  }
}

}  // namespace tiralo::audio
