/*
 * Simulates the screen-capture service from a scenario's screenCapture section.
 * SimShareableContent serves the configured content or fetch error and records each createStream
 * request in a Shared block that it holds jointly with its streams. Once its outputs are added and
 * it is started, a SimCaptureStream runs a timer thread. That thread posts new SimSampleBuffer
 * objects to the outputs' queues at the audio interval and the optional video interval, and it can
 * report one stop to its delegate. The parser at the end fills a SimCaptureConfig from JSON and
 * leaves defaults for absent keys.
 */
#include "platform/capture/sim/SimShareableContent.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/system/sim/ScenarioJson.h"

namespace tiralo::capture {

namespace {

using audio::AudioBuffer;
using audio::AudioBufferList;

// Builds float sample data once from the audio settings. Planar gives two one-channel buffers, and
// the right one may have rightFrames. Mono gives one, threeMono gives three with levels
// alternating left, right, left, and interleaved gives one two-channel buffer of frames*2 values.
// The layout empty matches no branch and yields zero buffers, and a video buffer holds no audio at
// all.
class SimSampleBuffer : public SampleBuffer {
 public:
  SimSampleBuffer(const SimCaptureAudio& a, bool video) : video_(video), format_(a.sampleRate) {
    if (video) return;
    auto mono = [](uint32_t frames, float level) { return std::vector<float>(frames, level); };
    if (a.layout == "planar") {
      data_.push_back(mono(a.frames, a.levels[0]));
      data_.push_back(mono(a.rightFrames.value_or(a.frames), a.levels[1]));
      channels_ = {1, 1};
    } else if (a.layout == "mono") {
      data_.push_back(mono(a.frames, a.levels[0]));
      channels_ = {1};
    } else if (a.layout == "threeMono") {
      for (int i = 0; i < 3; ++i) data_.push_back(mono(a.frames, a.levels[i % 2]));
      channels_ = {1, 1, 1};
    } else if (a.layout == "interleaved") {
      std::vector<float> v(size_t(a.frames) * 2);
      for (uint32_t f = 0; f < a.frames; ++f) {
        v[2 * f] = a.levels[0];
        v[2 * f + 1] = a.levels[1];
      }
      data_.push_back(std::move(v));
      channels_ = {2};
    }
  }
  bool isValid() const override { return true; }
  // Fills the caller's room with one entry per buffer, pointing into this object's storage. The
  // byte size is floats times 4, so interleaved with 480 frames gives 960 floats and 3840 bytes.
  // Fails for video or when capacity is too small, such as threeMono with capacity 2.
  bool getAudioBufferList(AudioBuffer* room, uint32_t capacity,
                          AudioBufferList& out) const override {
    if (video_ || data_.size() > capacity) return false;
    for (size_t i = 0; i < data_.size(); ++i)
      room[i] = {channels_[i], uint32_t(data_[i].size() * 4), const_cast<float*>(data_[i].data())};
    out = {uint32_t(data_.size()), room};
    return true;
  }
  // Fails for video buffers and when the scenario set sampleRate to null.
  bool getFormatSampleRate(double& out) const override {
    if (video_ || !format_) return false;
    out = *format_;
    return true;
  }

 private:
  bool video_;
  std::optional<double> format_;
  std::vector<std::vector<float>> data_;
  std::vector<uint32_t> channels_;
};

}  // namespace

// config is written once in SimShareableContent's constructor and then only read. record changes
// only under m.
struct SimShareableContent::Shared {
  SimCaptureConfig config;
  mutable std::mutex m;
  SimCaptureRecord record;
};

namespace {

class SimCaptureStream : public CaptureStream {
 public:
  SimCaptureStream(std::shared_ptr<SimShareableContent::Shared> shared, StreamDelegate* delegate)
      : shared_(std::move(shared)), delegate_(delegate) {}
  // Setting closing_ under the lock wakes run at once. If the last owner drops the stream on its
  // own thread, such as inside didStopWithError, joining would wait on itself, so the thread is
  // detached instead.
  ~SimCaptureStream() override {
    {
      std::lock_guard<std::mutex> lock(m_);
      closing_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
      else
        thread_.join();
    }
  }
  // The capture thread reads the outputs without locking, so they must be added before
  // startCapture. A second output of the same type replaces the first.
  bool addStreamOutput(StreamOutput* output, OutputType type, SerialQueue& queue,
                       std::string& error) override {
    if (!shared_->config.addOutputError.empty()) {
      error = shared_->config.addOutputError;
      return false;
    }
    if (type == OutputType::Audio) {
      audioOut_ = output;
      audioQueue_ = &queue;
      std::lock_guard<std::mutex> lock(shared_->m);
      // Only the audio queue's label is recorded for tests.
      shared_->record.audioQueueLabel = queue.label();
    } else {
      videoOut_ = output;
      videoQueue_ = &queue;
    }
    return true;
  }
  bool startCapture(std::string& error) override {
    if (!shared_->config.startError.empty()) {
      error = shared_->config.startError;
      return false;
    }
    // Starts the delivery thread. The first audio buffer is due immediately.
    thread_ = std::thread([this] { run(); });
    return true;
  }

 private:
  void run() {
    const SimCaptureConfig& c = shared_->config;
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    // Ticks follow a fixed schedule from start. A late wake-up therefore delivers the missed ticks
    // back to back, one per loop pass.
    auto nextAudio = start, nextVideo = start;
    const auto stopAt = start + std::chrono::milliseconds(c.stopAfterMs);
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
      // Sleeps until the earliest due event. Video and the stop time count only when they are set
      // to nonzero.
      auto wake = nextAudio;
      if (c.videoEveryMs) wake = std::min(wake, nextVideo);
      if (c.stopAfterMs) wake = std::min(wake, stopAt);
      // Returns true only when the destructor set closing_, which ends the thread without further
      // deliveries.
      if (cv_.wait_until(lock, wake, [&] { return closing_; })) return;
      const auto now = Clock::now();
      // The stop is checked first, so ticks due at the same moment are not delivered.
      if (c.stopAfterMs && now >= stopAt) {
        // The lock is released before the delegate runs. Otherwise a delegate that destroys the
        // stream would block in the destructor on m_.
        lock.unlock();
        if (delegate_) delegate_->didStopWithError(*this, c.stopError);
        return;
      }
      if (now >= nextAudio) {
        // An interval of 0 is treated as 1 ms.
        nextAudio += std::chrono::milliseconds(std::max<uint32_t>(c.audio.intervalMs, 1));
        deliver(audioOut_, audioQueue_, OutputType::Audio, false);
      }
      if (c.videoEveryMs && now >= nextVideo) {
        nextVideo += std::chrono::milliseconds(c.videoEveryMs);
        // Without a screen output the video buffers go to the audio output, marked as
        // screen buffers, so that an output's own type check is exercised.
        if (videoOut_)
          deliver(videoOut_, videoQueue_, OutputType::Screen, true);
        else
          deliver(audioOut_, audioQueue_, OutputType::Screen, true);
      }
    }
  }
  // Buffers go nowhere until both an output and its queue exist. Each delivery gets a new buffer,
  // and the posted task keeps it alive until the output has seen it.
  void deliver(StreamOutput* out, SerialQueue* queue, OutputType type, bool video) {
    if (!out || !queue) return;
    auto buffer = std::make_shared<SimSampleBuffer>(shared_->config.audio, video);
    queue->async([this, out, buffer, type] { out->didOutputSampleBuffer(*this, *buffer, type); });
  }

  std::shared_ptr<SimShareableContent::Shared> shared_;
  StreamDelegate* delegate_;
  StreamOutput* audioOut_ = nullptr;
  SerialQueue* audioQueue_ = nullptr;
  StreamOutput* videoOut_ = nullptr;
  SerialQueue* videoQueue_ = nullptr;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  bool closing_ = false;
};

}  // namespace

// The config is moved in before any stream can share it.
SimShareableContent::SimShareableContent(SimCaptureConfig config)
    : shared_(std::make_shared<Shared>()) {
  shared_->config = std::move(config);
}

// Both filter flags are ignored, and the content is returned as configured.
bool SimShareableContent::getShareableContent(bool, bool, ShareableContent& out,
                                              std::string& error) {
  if (!shared_->config.fetchError.empty()) {
    error = shared_->config.fetchError;
    return false;
  }
  out = shared_->config.content;
  return true;
}

// Always returns a stream. The configured errors surface later from addStreamOutput and
// startCapture. Only the latest call's filter and configuration stay in the record.
std::unique_ptr<CaptureStream> SimShareableContent::createStream(
    const ContentFilter& filter, const StreamConfiguration& configuration,
    StreamDelegate* delegate) {
  {
    std::lock_guard<std::mutex> lock(shared_->m);
    shared_->record.created = true;
    shared_->record.filter = filter;
    shared_->record.configuration = configuration;
  }
  return std::make_unique<SimCaptureStream>(shared_, delegate);
}

// Returns a copy taken under the lock.
SimCaptureRecord SimShareableContent::record() const {
  std::lock_guard<std::mutex> lock(shared_->m);
  return shared_->record;
}

namespace {

using namespace simjson;

// A null section leaves every default. Displays missing width or height get 1920 by 1080.
SimCaptureConfig parse(const json& j) {
  SimCaptureConfig c;
  if (j.is_null()) return c;
  const std::string root = "screenCapture";
  checkKeys(j, root,
            {"applications", "displays", "fetchError", "addOutputError", "startError", "audio",
             "videoEveryMs", "stopAfterMs", "stopError"});
  if (j.contains("applications"))
    forEach(j["applications"], sub(root, "applications"), [&](const json& e, const std::string& p) {
      checkKeys(e, p, {"pid", "name", "bundleId"});
      ShareableApplication a;
      a.processID = getInt32(e.value("pid", json()), sub(p, "pid"));
      if (e.contains("name")) a.applicationName = getString(e["name"], sub(p, "name"));
      if (e.contains("bundleId")) a.bundleIdentifier = getString(e["bundleId"], sub(p, "bundleId"));
      c.content.applications.push_back(a);
    });
  if (j.contains("displays"))
    forEach(j["displays"], sub(root, "displays"), [&](const json& e, const std::string& p) {
      checkKeys(e, p, {"id", "width", "height"});
      ShareableDisplay d;
      d.displayID = uint32_t(getUint(e.value("id", json()), sub(p, "id")));
      d.width = e.contains("width") ? uint32_t(getUint(e["width"], sub(p, "width"))) : 1920;
      d.height = e.contains("height") ? uint32_t(getUint(e["height"], sub(p, "height"))) : 1080;
      c.content.displays.push_back(d);
    });
  if (j.contains("fetchError")) c.fetchError = getString(j["fetchError"], sub(root, "fetchError"));
  if (j.contains("addOutputError"))
    c.addOutputError = getString(j["addOutputError"], sub(root, "addOutputError"));
  if (j.contains("startError")) c.startError = getString(j["startError"], sub(root, "startError"));
  if (j.contains("audio")) {
    const json& a = j["audio"];
    const std::string p = sub(root, "audio");
    checkKeys(a, p, {"layout", "frames", "rightFrames", "sampleRate", "intervalMs", "levels"});
    if (a.contains("layout")) {
      c.audio.layout = getString(a["layout"], sub(p, "layout"));
      // The layout must be one of these five names.
      static const char* layouts[] = {"planar", "interleaved", "mono", "empty", "threeMono"};
      if (std::none_of(std::begin(layouts), std::end(layouts),
                       [&](const char* l) { return c.audio.layout == l; }))
        fail(sub(p, "layout"), "expected planar, interleaved, mono, empty or threeMono");
    }
    if (a.contains("frames"))
      c.audio.frames = uint32_t(getUint(a["frames"], sub(p, "frames"), 65536));
    if (a.contains("rightFrames"))
      c.audio.rightFrames = uint32_t(getUint(a["rightFrames"], sub(p, "rightFrames"), 65536));
    if (a.contains("sampleRate")) {
      // An explicit null removes the format description, so buffers report no sample rate.
      if (a["sampleRate"].is_null())
        c.audio.sampleRate.reset();
      else
        c.audio.sampleRate = getNumber(a["sampleRate"], sub(p, "sampleRate"));
    }
    if (a.contains("intervalMs"))
      c.audio.intervalMs = uint32_t(getUint(a["intervalMs"], sub(p, "intervalMs"), 10000));
    if (a.contains("levels")) {
      // levels must be a list of exactly two numbers, left then right.
      if (!a["levels"].is_array() || a["levels"].size() != 2)
        fail(sub(p, "levels"), "expected [left, right]");
      c.audio.levels[0] = float(getNumber(a["levels"][0], at(sub(p, "levels"), 0)));
      c.audio.levels[1] = float(getNumber(a["levels"][1], at(sub(p, "levels"), 1)));
    }
  }
  if (j.contains("videoEveryMs"))
    c.videoEveryMs = uint32_t(getUint(j["videoEveryMs"], sub(root, "videoEveryMs"), 60000));
  if (j.contains("stopAfterMs"))
    c.stopAfterMs = uint32_t(getUint(j["stopAfterMs"], sub(root, "stopAfterMs")));
  if (j.contains("stopError")) c.stopError = getString(j["stopError"], sub(root, "stopError"));
  return c;
}

}  // namespace

std::unique_ptr<SimShareableContent> sim_screen_capture_from_json(const std::string& sectionJson,
                                                                  std::string& error) {
  // An empty section parses as null and gives the defaults. Bad JSON is detected without
  // exceptions through the discarded value.
  json j = sectionJson.empty() ? json() : json::parse(sectionJson, nullptr, false);
  if (j.is_discarded()) {
    error = "screenCapture: not valid JSON";
    return nullptr;
  }
  try {
    return std::make_unique<SimShareableContent>(parse(j));
  } catch (const simjson::Error& e) {
    error = e.message;
    return nullptr;
  }
}

std::unique_ptr<SimShareableContent> sim_screen_capture_from_file(const std::string& path,
                                                                  std::string& error) {
  json section;
  if (!readSection(path, "screenCapture", section, error)) return nullptr;
  // A missing section is passed on as empty text, so it also yields the defaults.
  return sim_screen_capture_from_json(section.is_null() ? std::string() : section.dump(), error);
}

}  // namespace tiralo::capture
