/*
 * Simulates a screen capture platform from a parsed scenario. SimScreenCaptureSystem answers
 * content and main-display queries straight from the scenario and hands out SimScreenStream
 * objects. Each started stream runs its own thread. That thread merges the scenario's sample
 * series and optional stop notice into one time-ordered queue, sets the shared media clock to each
 * event's scenario time, and passes a synthetic two-plane picture or a bare sample to the sink.
 * The JSON helpers at the end build the scenario and reject unknown keys and wrong types with a
 * message naming the path, such as samples[2].type.
 */
#include "platform/capture/sim/SimScreenCapture.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

namespace tiralo::screencap {

class SimScreenStream : public ScreenStream {
 public:
  SimScreenStream(SimScreenCaptureSystem& system, const StreamConfig& config, FrameSink& sink)
      : system_(system), config_(config), sink_(sink) {}
  // Setting stop_ makes the delivery loop and waitUntil return within about 5 ms, so the join does
  // not wait for a distant sample time. The thread uses this object, so it must end before the
  // members are destroyed.
  ~SimScreenStream() override {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // A scenario startError fails before any thread or buffer exists. Planes are allocated before
  // the thread starts because run reads them without locking.
  bool start(std::string& error) override {
    if (system_.scenario_.startError) {
      error = *system_.scenario_.startError;
      return false;
    }
    allocatePlanes();
    thread_ = std::thread([this] { run(); });
    return true;
  }

 private:
  struct Event {
    int64_t atMs;
    const SimSampleSeries* series;  // null: the stop notice
  };

  // Stride rounds the width up to a multiple of strideAlign, which is clamped to at least 1. The
  // second plane has half the rows, rounded up. Example: 100x101 with align 64 gives stride 128
  // and rows 101 and 51, so planes of 12928 and 6528 bytes. Negative sizes count as 0.
  void allocatePlanes() {
    const size_t align = static_cast<size_t>(std::max(1, system_.scenario_.strideAlign));
    const size_t w = static_cast<size_t>(std::max(config_.width, 0));
    const size_t h = static_cast<size_t>(std::max(config_.height, 0));
    stride_ = (w + align - 1) / align * align;
    rows_[0] = h;
    rows_[1] = (h + 1) / 2;
    planes_[0].assign(stride_ * rows_[0], 0);
    planes_[1].assign(stride_ * rows_[1], 0);
  }

  // Each delivered picture is flat: luma 16 + (n mod 220), chroma 128, row padding 0.
  void paint(uint64_t n) {
    const size_t w = static_cast<size_t>(std::max(config_.width, 0));
    const uint8_t y = static_cast<uint8_t>(16 + n % 220);
    for (size_t r = 0; r < rows_[0]; ++r)
      std::fill_n(planes_[0].begin() + static_cast<std::ptrdiff_t>(r * stride_), w, y);
    // Each chroma row gets (w + 1) / 2 byte pairs, so width 5 fills 6 bytes and the odd last
    // column is covered.
    for (size_t r = 0; r < rows_[1]; ++r)
      std::fill_n(planes_[1].begin() + static_cast<std::ptrdiff_t>(r * stride_), (w + 1) / 2 * 2,
                  uint8_t{128});
  }

  // Sleeps in slices of at most 5 ms so a stop request is seen quickly. Returns true when t is
  // reached and false when stopped first.
  bool waitUntil(std::chrono::steady_clock::time_point t) {
    while (!stop_) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= t) return true;
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(t - now, std::chrono::milliseconds(5)));
    }
    return false;
  }

  void run() {
    const SimScenario& sc = system_.scenario_;
    // Every (time, series) occurrence merged in time order; endless series are expanded lazily.
    std::multimap<int64_t, const SimSampleSeries*> queue;
    // Occurrences still to deliver per series. A negative count is never decremented, so it stays
    // nonzero and the series repeats without end.
    std::map<const SimSampleSeries*, int64_t> left;
    for (const auto& s : sc.samples) {
      // A zero count delivers nothing.
      if (s.count == 0) continue;
      queue.emplace(s.atMs, &s);
      left[&s] = s.count;
    }
    // Equal keys keep insertion order. So a stop at the same millisecond as a series' start
    // follows that first sample, but it precedes repeats that are requeued later for that time.
    if (sc.stopAtMs) queue.emplace(*sc.stopAtMs, nullptr);
    const auto start = std::chrono::steady_clock::now();
    uint64_t n = 0;
    // Without real time the loop runs as fast as it can, and only the clock follows scenario time.
    while (!stop_ && !queue.empty()) {
      auto it = queue.begin();
      const int64_t at = it->first;
      const SimSampleSeries* series = it->second;
      queue.erase(it);
      // A stop during the wait ends the thread without delivering or reporting anything.
      if (sc.realTime && !waitUntil(start + std::chrono::milliseconds(at))) return;
      // The clock is set before the sink is called, so mediaTime inside the callback matches this
      // event. Example: clockStartMs 1000000 and at 40 give 1000040000 µs, which is 1000.04 s.
      system_.clockUs_.store((sc.clockStartMs + at) * 1000);
      if (!series) {
        // The stop notice is reported once and ends the thread, leaving any later occurrences
        // undelivered.
        sink_.onStreamStopped(sc.stopError);
        return;
      }
      if (left[series] > 0) --left[series];
      // Requeue only while occurrences remain and there is an interval. Count 3 every 10 from 0
      // delivers at 0, 10 and 20. With everyMs 0 a series delivers once, whatever its count.
      if ((left[series] != 0) && series->everyMs > 0) queue.emplace(at + series->everyMs, series);
      ScreenSample s;
      s.type = series->type;
      s.valid = series->valid;
      s.hasImage = series->image;
      s.width = config_.width;
      s.height = config_.height;
      // planeCount is the scenario's number as given, with negatives becoming 0. It does not
      // depend on the two planes that are actually filled.
      s.planeCount = static_cast<size_t>(std::max(series->planes, 0));
      // Samples without an image leave the plane fields at their defaults.
      if (series->image) {
        // n counts only image samples, so the luma value steps once per picture.
        paint(n++);
        for (int p = 0; p < 2; ++p) {
          // missingPlane 0 or 1 leaves that plane's address null while its stride and height are
          // still set. The value -1 matches neither plane.
          s.planeBase[p] = p == series->missingPlane ? nullptr : planes_[p].data();
          s.bytesPerRow[p] = stride_;
          s.planeHeight[p] = rows_[p];
        }
      }
      sink_.onSample(s);
    }
  }

  SimScreenCaptureSystem& system_;
  StreamConfig config_;
  FrameSink& sink_;
  std::vector<uint8_t> planes_[2];
  size_t stride_ = 0;
  size_t rows_[2] = {0, 0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The clock starts at clockStartMs, in microseconds, before any stream runs.
SimScreenCaptureSystem::SimScreenCaptureSystem(SimScenario scenario)
    : scenario_(std::move(scenario)), clockUs_(scenario_.clockStartMs * 1000) {}

SimScreenCaptureSystem::~SimScreenCaptureSystem() = default;

// contentError takes precedence over noContent. noContent yields success with no content.
bool SimScreenCaptureSystem::content(std::optional<ScreenContent>& out, std::string& error) {
  if (scenario_.contentError) {
    error = *scenario_.contentError;
    return false;
  }
  if (scenario_.noContent)
    out.reset();
  else
    out = scenario_.content;
  return true;
}

double SimScreenCaptureSystem::mediaTime() { return static_cast<double>(clockUs_.load()) / 1e6; }

// The configuration is recorded before the init error check, so lastConfig shows even a stream
// that failed to be created. The returned stream refers to this system, which must outlive it.
std::unique_ptr<ScreenStream> SimScreenCaptureSystem::createStream(const StreamConfig& config,
                                                                   FrameSink& sink,
                                                                   std::string& error) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lastConfig_ = config;
  }
  if (scenario_.streamInitError) {
    error = *scenario_.streamInitError;
    return nullptr;
  }
  return std::make_unique<SimScreenStream>(*this, config, sink);
}

std::optional<StreamConfig> SimScreenCaptureSystem::lastConfig() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastConfig_;
}

namespace {

using nlohmann::json;

struct ParseError {
  std::string message;
};

// Throws. The catch in sim_screen_capture_from_json turns the exception into the error message.
void fail(const std::string& where, const std::string& what) {
  throw ParseError{where + ": " + what};
}

// Every key must be one of keys. The first unknown one fails with its path, such as
// windows[1].title.
void onlyKeys(const json& j, const std::string& where, std::initializer_list<const char*> keys) {
  if (!j.is_object()) fail(where, "expected an object");
  for (auto it = j.begin(); it != j.end(); ++it) {
    bool known = false;
    for (const char* k : keys) known = known || it.key() == k;
    if (!known) fail(where + "." + it.key(), "unknown key");
  }
}

int64_t integer(const json& j, const std::string& where) {
  if (!j.is_number_integer()) fail(where, "expected an integer");
  return j.get<int64_t>();
}
std::string text(const json& j, const std::string& where) {
  if (!j.is_string()) fail(where, "expected a string");
  return j.get<std::string>();
}
bool boolean(const json& j, const std::string& where) {
  if (!j.is_boolean()) fail(where, "expected true or false");
  return j.get<bool>();
}
const json& array(const json& j, const std::string& where) {
  if (!j.is_array()) fail(where, "expected a list");
  return j;
}

// pid is required and bundleId is optional. Used for both the applications list and window owners,
// with where giving the path.
ScreenApplication application(const json& j, const std::string& where) {
  onlyKeys(j, where, {"pid", "bundleId"});
  ScreenApplication a;
  if (!j.contains("pid")) fail(where + ".pid", "missing");
  a.pid = static_cast<int32_t>(integer(j["pid"], where + ".pid"));
  if (j.contains("bundleId")) a.bundleId = text(j["bundleId"], where + ".bundleId");
  return a;
}

SimScenario parse(const json& root) {
  onlyKeys(root, "scenario",
           {"contentError", "noContent", "displays", "mainDisplay", "applications", "windows",
            "streamInitError", "startError", "clockStartMs", "realTime", "strideAlign", "samples",
            "stopAtMs", "stopError"});
  SimScenario sc;
  if (root.contains("contentError")) sc.contentError = text(root["contentError"], "contentError");
  if (root.contains("noContent")) sc.noContent = boolean(root["noContent"], "noContent");
  if (root.contains("displays")) {
    int i = 0;
    for (const auto& d : array(root["displays"], "displays")) {
      const std::string w = "displays[" + std::to_string(i++) + "]";
      onlyKeys(d, w, {"id", "width", "height", "pixelWidth", "pixelHeight"});
      ScreenDisplay disp;
      // value() yields null for a missing key, which integer rejects, so id, width and height are
      // required.
      disp.id = static_cast<uint32_t>(integer(d.value("id", json()), w + ".id"));
      disp.width = integer(d.value("width", json()), w + ".width");
      disp.height = integer(d.value("height", json()), w + ".height");
      // A pixel size needs both dimensions, and only then is hasMode set.
      if (d.contains("pixelWidth") != d.contains("pixelHeight"))
        fail(w, "pixelWidth and pixelHeight go together");
      if (d.contains("pixelWidth")) {
        disp.hasMode = true;
        disp.pixelWidth = integer(d["pixelWidth"], w + ".pixelWidth");
        disp.pixelHeight = integer(d["pixelHeight"], w + ".pixelHeight");
      }
      sc.content.displays.push_back(disp);
    }
  }
  // Defaults to the first display's id, or 0 with no displays. It is computed after the displays
  // so that an explicit mainDisplay below can override it.
  sc.mainDisplay = sc.content.displays.empty() ? 0 : sc.content.displays.front().id;
  if (root.contains("mainDisplay"))
    sc.mainDisplay = static_cast<uint32_t>(integer(root["mainDisplay"], "mainDisplay"));
  if (root.contains("applications")) {
    int i = 0;
    for (const auto& a : array(root["applications"], "applications"))
      sc.content.applications.push_back(
          application(a, "applications[" + std::to_string(i++) + "]"));
  }
  if (root.contains("windows")) {
    int i = 0;
    for (const auto& wj : array(root["windows"], "windows")) {
      const std::string w = "windows[" + std::to_string(i++) + "]";
      onlyKeys(wj, w, {"id", "owner"});
      ScreenWindow win;
      if (wj.contains("id")) win.id = static_cast<uint64_t>(integer(wj["id"], w + ".id"));
      if (wj.contains("owner")) win.owner = application(wj["owner"], w + ".owner");
      sc.content.windows.push_back(win);
    }
  }
  if (root.contains("streamInitError"))
    sc.streamInitError = text(root["streamInitError"], "streamInitError");
  if (root.contains("startError")) sc.startError = text(root["startError"], "startError");
  if (root.contains("clockStartMs"))
    sc.clockStartMs = integer(root["clockStartMs"], "clockStartMs");
  if (root.contains("realTime")) sc.realTime = boolean(root["realTime"], "realTime");
  if (root.contains("strideAlign")) {
    sc.strideAlign = static_cast<int>(integer(root["strideAlign"], "strideAlign"));
    // Rejected here, and also clamped when planes are allocated.
    if (sc.strideAlign < 1) fail("strideAlign", "must be at least 1");
  }
  if (root.contains("samples")) {
    int i = 0;
    for (const auto& sj : array(root["samples"], "samples")) {
      const std::string w = "samples[" + std::to_string(i++) + "]";
      onlyKeys(sj, w,
               {"atMs", "everyMs", "count", "type", "valid", "image", "planes", "missingPlane"});
      SimSampleSeries s;
      if (sj.contains("atMs")) s.atMs = integer(sj["atMs"], w + ".atMs");
      if (sj.contains("everyMs")) s.everyMs = integer(sj["everyMs"], w + ".everyMs");
      if (sj.contains("count")) s.count = integer(sj["count"], w + ".count");
      // Any negative count means endless, and such a series must have a positive interval.
      if (s.count < 0 && s.everyMs <= 0) fail(w + ".count", "an endless series needs everyMs");
      if (sj.contains("type")) {
        const std::string t = text(sj["type"], w + ".type");
        if (t == "screen")
          s.type = SampleType::screen;
        else if (t == "audio")
          s.type = SampleType::audio;
        else
          fail(w + ".type", "expected \"screen\" or \"audio\"");
      }
      if (sj.contains("valid")) s.valid = boolean(sj["valid"], w + ".valid");
      if (sj.contains("image")) s.image = boolean(sj["image"], w + ".image");
      if (sj.contains("planes")) s.planes = static_cast<int>(integer(sj["planes"], w + ".planes"));
      if (sj.contains("missingPlane"))
        s.missingPlane = static_cast<int>(integer(sj["missingPlane"], w + ".missingPlane"));
      sc.samples.push_back(s);
    }
  }
  if (root.contains("stopAtMs")) sc.stopAtMs = integer(root["stopAtMs"], "stopAtMs");
  if (root.contains("stopError")) sc.stopError = text(root["stopError"], "stopError");
  return sc;
}

}  // namespace

std::unique_ptr<SimScreenCaptureSystem> sim_screen_capture_from_json(const std::string& text,
                                                                     std::string& error) {
  try {
    return std::make_unique<SimScreenCaptureSystem>(parse(json::parse(text)));
  } catch (const ParseError& e) {
    error = e.message;
  } catch (const std::exception& e) {
    // Any other exception, such as malformed JSON from json::parse, becomes its what() text.
    error = e.what();
  }
  return nullptr;
}

std::unique_ptr<SimScreenCaptureSystem> sim_screen_capture_from_file(const std::string& path,
                                                                     std::string& error) {
  // The whole file is read and then parsed. An unreadable path fails with its name.
  std::ifstream in(path);
  if (!in) {
    error = "cannot read " + path;
    return nullptr;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return sim_screen_capture_from_json(ss.str(), error);
}

}  // namespace tiralo::screencap
