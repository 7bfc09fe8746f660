/*
 * Wraps one capture stream on a chosen source node behind the InputUnit interface. The setters
 * record the input switch, device, cycle limit, client format and callback, and are refused once a
 * stream exists. initialize() creates the stream and its listener, start() connects it with an F32
 * format, stop() disconnects it and uninitialize() destroys it. On the data thread on_process()
 * dequeues a buffer and exposes it through current_ while the client callback runs, and render()
 * copies from it. running_ and inCallback_ let stop() wait out a callback in progress.
 */
#include "platform/audio/pipewire/PipeWireInputUnit.h"

#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/audio/pipewire/PipeWireGraph.h"

namespace tiralo::audio::pw {

namespace {

class PipeWireInputUnit final : public InputUnit {
 public:
  explicit PipeWireInputUnit(PipeWireAudioSystem& sys) : sys_(sys) {}
  // stop() runs first so no callback is in flight when uninitialize() destroys the stream;
  // uninitialize() calls stop() again, which then returns at once.
  ~PipeWireInputUnit() override {
    stop();
    uninitialize();
  }

  // Only element 1 of the input scope can be switched; element 0 of the output scope may only be
  // turned off, and every other pair is a parameter error.
  Status enableIO(Scope scope, uint32_t element, bool enable) override {
    if (stream_) return unit_status::kInitialized;
    if (scope == Scope::Input && element == 1) {
      inputEnabled_ = enable;
      return status::kOk;
    }
    if (scope == Scope::Output && element == 0)
      return enable ? status::kUnsupportedOperation : status::kOk;
    return status::kParamError;
  }

  // Looks the device up under the loop lock and accepts it only if it is a source with at least
  // one channel position; a rejected device leaves the previous choice, target and positions
  // untouched.
  Status setCurrentDevice(ObjectID device) override {
    if (stream_) return unit_status::kInitialized;
    pw_thread_loop_lock(sys_.loop());
    const Node* n = sys_.deviceLocked(device);
    Status st = status::kOk;
    if (!n || !n->isSource() || n->positions().empty())
      st = unit_status::kInvalidPropertyValue;
    else {
      device_ = device;
      // The serial, never the name: two nodes may share a node.name.
      target_ = std::to_string(n->serial);
      deviceChannels_ = uint32_t(n->positions().size());
      devicePositions_ = n->positions();
    }
    pw_thread_loop_unlock(sys_.loop());
    return st;
  }

  // Accepts 1 to 16384 frames; here the value only caps the latency request made in initialize().
  Status setMaximumFramesPerSlice(uint32_t frames) override {
    if (stream_) return unit_status::kInitialized;
    if (frames == 0 || frames > 16384) return status::kParamError;
    maxFrames_ = frames;
    return status::kOk;
  }

  // Only element 1 is known. The input scope reads the device's nominal rate and channel count
  // live under the lock. The output scope prefers the negotiated rate, then the caller's rate,
  // then the device format: a client rate of 44100 reports 44100 until negotiation at 48000, then
  // 48000 with the client's channel count.
  Status getStreamFormat(Scope scope, uint32_t element, StreamFormat& out) override {
    if (element != 1) return status::kParamError;
    if (device_ == kNoObject) return status::kNotRunning;
    if (scope == Scope::Input) {
      pw_thread_loop_lock(sys_.loop());
      const Node* n = sys_.deviceLocked(device_);
      Status st = status::kBadObject;
      if (n) {
        out = StreamFormat{sys_.nominalRateLocked(*n), uint32_t(n->positions().size()), true};
        st = status::kOk;
      }
      pw_thread_loop_unlock(sys_.loop());
      return st;
    }
    if (scope != Scope::Output) return status::kParamError;
    // Non-zero only between a Format param arriving and uninitialize(), so it always pairs with
    // the channel count fixed before the stream was created.
    if (negotiatedRate_.load() != 0) {
      out = StreamFormat{double(negotiatedRate_.load()), clientChannels_, true};
      return status::kOk;
    }
    if (clientRate_ != 0) {
      out = StreamFormat{clientRate_, clientChannels_, true};
      return status::kOk;
    }
    StreamFormat device;
    const Status st = getStreamFormat(Scope::Input, 1, device);
    if (st == status::kOk) out = device;
    return st;
  }

  Status setStreamFormat(Scope scope, uint32_t element, const StreamFormat& format) override {
    if (stream_) return unit_status::kInitialized;
    if (scope != Scope::Output || element != 1) return status::kParamError;
    if (!format.interleavedFloat32) return status::kUnsupportedFormat;
    // Takes 1 to SPA_AUDIO_MAX_CHANNELS channels and 1000 to 768000 Hz; the negated range test
    // also rejects a NaN rate.
    if (format.channelsPerFrame == 0 || format.channelsPerFrame > SPA_AUDIO_MAX_CHANNELS ||
        !(format.sampleRate >= 1000 && format.sampleRate <= 768000))
      return status::kUnsupportedFormat;
    clientRate_ = format.sampleRate;
    clientChannels_ = format.channelsPerFrame;
    return status::kOk;
  }

  Status setInputCallback(InputCallback callback, void* refCon) override {
    // Refused while running because the data thread reads callback_ and refCon_ without a lock.
    if (running_.load()) return unit_status::kCannotDoInCurrentContext;
    callback_ = callback;
    refCon_ = refCon;
    return status::kOk;
  }

  // Needs input enabled, a device and a callback. Without a client format it adopts the device's,
  // so start() always has a channel count. The stream is created but not connected, and a second
  // call while a stream exists succeeds without change.
  Status initialize() override {
    if (stream_) return status::kOk;
    if (!inputEnabled_ || device_ == kNoObject || !callback_) return status::kNotRunning;
    if (clientChannels_ == 0) {
      StreamFormat device;
      if (const Status st = getStreamFormat(Scope::Input, 1, device); st != status::kOk) return st;
      clientRate_ = device.sampleRate;
      clientChannels_ = device.channelsPerFrame;
    }
    pw_thread_loop_lock(sys_.loop());
    const Node* n = sys_.deviceLocked(device_);
    if (!n) {
      pw_thread_loop_unlock(sys_.loop());
      return status::kBadObject;
    }
    // Rounds to the nearest whole rate: 44100.4 becomes 44100 and 44100.6 becomes 44101. With a
    // graph quantum of 1024 and maxFrames_ of 512 at 48000 Hz the latency asked for is 512/48000.
    const uint32_t rate = uint32_t(clientRate_ + 0.5);
    // Ask for the graph's present cycle, not the largest one the caller can take: a larger
    // request would lengthen every other client's latency.
    const uint32_t cycle = std::min(sys_.quantumLocked(), maxFrames_);
    const std::string latency = std::to_string(cycle) + "/" + std::to_string(rate);
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE,
        "Production", PW_KEY_NODE_NAME, "tiralo-input", PW_KEY_TARGET_OBJECT, target_.c_str(),
        PW_KEY_NODE_LATENCY, latency.c_str(),
        // Capture exactly this device: never follow the default elsewhere when it goes.
        PW_KEY_NODE_DONT_RECONNECT, "true", PW_KEY_STREAM_DONT_REMIX, "true", nullptr);
    stream_ = pw_stream_new(sys_.core(), "tiralo-input", props);
    if (!stream_) {
      pw_thread_loop_unlock(sys_.loop());
      return status::kUnspecified;
    }
    // One static event table serves every unit; each listener gets its own unit as data.
    static const pw_stream_events events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.param_changed = on_param_changed;
      e.process = on_process;
      return e;
    }();
    pw_stream_add_listener(stream_, &listener_, &events, this);
    pw_thread_loop_unlock(sys_.loop());
    return status::kOk;
  }

  Status uninitialize() override {
    if (!stream_) return status::kOk;
    // Stops first so no callback touches the stream while it is destroyed; clearing
    // negotiatedRate_ afterwards makes getStreamFormat fall back to the client or device rate.
    stop();
    pw_thread_loop_lock(sys_.loop());
    spa_hook_remove(&listener_);
    pw_stream_destroy(stream_);
    stream_ = nullptr;
    pw_thread_loop_unlock(sys_.loop());
    negotiatedRate_.store(0);
    return status::kOk;
  }

  Status start() override {
    if (!stream_) return unit_status::kUninitialized;
    if (running_.load()) return status::kOk;
    // Offers one format: F32 at the rounded client rate and channel count, with device positions
    // in order. Channels past the device's get an AUX position numbered by their index, so an FL
    // FR device with a four-channel client yields FL, FR, AUX2, AUX3.
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = uint32_t(clientRate_ + 0.5);
    info.channels = clientChannels_;
    for (uint32_t c = 0; c < clientChannels_; ++c)
      info.position[c] = c < devicePositions_.size() ? channel_id(devicePositions_[c])
                                                     : SPA_AUDIO_CHANNEL_AUX0 + c;
    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
    // running_ is set before connecting so the first process callback is not skipped; a failed
    // connect clears it again.
    sampleTime_ = 0;
    running_.store(true);
    pw_thread_loop_lock(sys_.loop());
    const int res =
        pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY,
                          pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                          PW_STREAM_FLAG_RT_PROCESS),
                          params, 1);
    pw_thread_loop_unlock(sys_.loop());
    if (res < 0) {
      running_.store(false);
      return status::kUnspecified;
    }
    return status::kOk;
  }

  Status stop() override {
    // exchange() makes a second stop a no-op. Clearing running_ first means a callback entering
    // later skips process(), while the wait below covers one already inside.
    if (!running_.exchange(false)) return status::kOk;
    // A callback that already began finishes; none begins after this.
    while (inCallback_.load() != 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    pw_thread_loop_lock(sys_.loop());
    if (stream_) pw_stream_disconnect(stream_);
    pw_thread_loop_unlock(sys_.loop());
    return status::kOk;
  }

  Status render(const RenderCycle& cycle, uint32_t frames, float* data, uint32_t capacityBytes,
                uint32_t& bytesRendered) override {
    // Valid only inside this unit's input callback, while current_ points at the dequeued buffer.
    // The size is computed in 64 bits so frames times channels cannot wrap: 512 frames of 2
    // channels copy 4096 bytes.
    if (cycle.backend != this || !current_) return unit_status::kCannotDoInCurrentContext;
    if (frames > currentFrames_) return unit_status::kTooManyFramesToProcess;
    if (!data) return status::kParamError;
    const uint64_t bytes = uint64_t(frames) * clientChannels_ * sizeof(float);
    if (bytes > capacityBytes) return status::kParamError;
    std::memcpy(data, current_, bytes);
    bytesRendered = uint32_t(bytes);
    return status::kOk;
  }

 private:
  static void on_param_changed(void* data, uint32_t id, const spa_pod* param) {
    auto* self = static_cast<PipeWireInputUnit*>(data);
    // Records only the rate of a negotiated Format; a null param leaves the last rate in place.
    if (id != SPA_PARAM_Format || !param) return;
    spa_audio_info_raw info{};
    if (spa_format_audio_raw_parse(param, &info) >= 0) self->negotiatedRate_.store(info.rate);
  }

  // Data thread.
  static void on_process(void* data) {
    auto* self = static_cast<PipeWireInputUnit*>(data);
    // inCallback_ is raised before running_ is read, so stop(), which clears running_ before
    // polling inCallback_, cannot miss a callback that saw running_ true.
    self->inCallback_.fetch_add(1);
    if (self->running_.load()) self->process();
    self->inCallback_.fetch_sub(1);
  }

  void process() {
    pw_buffer* b = pw_stream_dequeue_buffer(stream_);
    if (!b) return;
    spa_data& d = b->buffer->datas[0];
    const uint32_t stride = clientChannels_ * sizeof(float);
    // Offset and size are clamped to maxsize and only whole frames go on: with 2 channels (stride
    // 8) and a 4100-byte chunk, 512 frames are delivered and 4 bytes ignored. An offset past
    // maxsize leaves size 0 and skips the callback; the buffer is requeued either way.
    if (d.data && d.chunk && stride) {
      const uint32_t offset = std::min(d.chunk->offset, d.maxsize);
      const uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
      const uint32_t frames = size / stride;
      if (frames) {
        current_ = static_cast<const uint8_t*>(d.data) + offset;
        currentFrames_ = frames;
        RenderCycle cycle;
        cycle.backend = this;
        cycle.sampleTime = sampleTime_;
        cycle.bus = 1;
        callback_(refCon_, cycle, frames);
        // Cleared right after the callback so render() outside it fails instead of reading a
        // buffer that is about to be returned.
        current_ = nullptr;
        currentFrames_ = 0;
        // Advances only by delivered frames, counting frames handed to the client since start().
        sampleTime_ += frames;
      }
    }
    pw_stream_queue_buffer(stream_, b);
  }

  PipeWireAudioSystem& sys_;
  bool inputEnabled_ = false;
  ObjectID device_ = kNoObject;
  std::string target_;
  uint32_t deviceChannels_ = 0;
  std::vector<std::string> devicePositions_;
  // Upper bound on the latency request, 1024 frames until set.
  uint32_t maxFrames_ = 1024;
  // 0 until set by setStreamFormat() or adopted from the device in initialize().
  double clientRate_ = 0;
  uint32_t clientChannels_ = 0;
  InputCallback callback_ = nullptr;
  void* refCon_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};
  std::atomic<bool> running_{false};
  std::atomic<int> inCallback_{0};
  std::atomic<uint32_t> negotiatedRate_{0};
  // Data thread only.
  const void* current_ = nullptr;
  uint32_t currentFrames_ = 0;
  uint64_t sampleTime_ = 0;
};

}  // namespace

// The concrete class is private to this file, so units are made only here.
std::unique_ptr<InputUnit> make_input_unit(PipeWireAudioSystem& sys) {
  return std::make_unique<PipeWireInputUnit>(sys);
}

}  // namespace tiralo::audio::pw
