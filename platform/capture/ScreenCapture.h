// What the screen capture helper needs of the platform: the displays, the running applications
// and their windows, a stream of one display at a configured size and rate that leaves given
// applications' windows out, and frames delivered as two 4:2:0 planes with their row strides.
//
// Threads: content(), mainDisplayId() and createStream() are called from one thread at a time
// (the helper's start-up). A started stream calls its FrameSink on one stream thread, one sample at
// a time, and may report its stop on any thread. mediaTime() may be called from any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tiralo::screencap {

struct ScreenDisplay {
  uint32_t id = 0;
  int64_t width = 0;   // points, as the capture service reports them
  int64_t height = 0;  // points
  // The native pixel size of the display's current mode, when a mode is available.
  bool hasMode = false;
  int64_t pixelWidth = 0;
  int64_t pixelHeight = 0;
};

struct ScreenApplication {
  int32_t pid = 0;
  std::string bundleId;  // may be empty
};

struct ScreenWindow {
  uint64_t id = 0;
  std::optional<ScreenApplication> owner;  // none when the owning process is unknown
};

struct ScreenContent {
  std::vector<ScreenDisplay> displays;          // in the service's order
  std::vector<ScreenApplication> applications;  // running applications
  std::vector<ScreenWindow> windows;            // on- and off-screen windows
};

// The pixel format of every delivered image: bi-planar 4:2:0 YCbCr, video range ('420v').
constexpr uint32_t kPixelFormat420v = 875704438;

struct StreamConfig {
  uint32_t displayId = 0;
  std::vector<ScreenApplication> excludedApplications;  // their windows are left out
  bool showsCursor = true;
  uint32_t pixelFormat = kPixelFormat420v;
  int queueDepth = 3;
  int width = 0;  // output picture size in pixels (even)
  int height = 0;
  bool scalesToFit = true;
  // Minimum frame interval as a fraction: intervalNumerator / intervalTimescale seconds.
  int64_t intervalNumerator = 1;
  int32_t intervalTimescale = 15;
};

enum class SampleType { screen, audio };

// One sample as the stream delivers it. The planes stay valid and unchanged only during the
// FrameSink call.
struct ScreenSample {
  SampleType type = SampleType::screen;
  bool valid = true;
  bool hasImage = true;
  int width = 0;  // picture size in pixels
  int height = 0;
  size_t planeCount = 2;
  const uint8_t* planeBase[2] = {nullptr, nullptr};  // null when a plane has no address
  size_t bytesPerRow[2] = {0, 0};
  size_t planeHeight[2] = {0, 0};  // rows
};

class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // Every sample, on the stream's thread, one at a time.
  virtual void onSample(const ScreenSample& sample) = 0;
  // The stream stopped by itself (the capture service failed); description is human readable.
  virtual void onStreamStopped(const std::string& description) = 0;
};

class ScreenStream {
 public:
  virtual ~ScreenStream() = default;
  // Starts delivering samples; false with a description when the capture could not start.
  virtual bool start(std::string& error) = 0;
};

class ScreenCaptureSystem {
 public:
  virtual ~ScreenCaptureSystem() = default;
  // The shareable content (desktop windows and off-screen windows included). false with a
  // description when the request failed; true with no value when the service had no content.
  virtual bool content(std::optional<ScreenContent>& out, std::string& error) = 0;
  // The main display's identifier (need not be in the content's display list).
  virtual uint32_t mainDisplayId() = 0;
  // Seconds of the monotonic media clock.
  virtual double mediaTime() = 0;
  // A stream for the configuration whose samples and stop notice go to sink (which outlives the
  // stream). Null with a description when the stream's output could not be set up.
  virtual std::unique_ptr<ScreenStream> createStream(const StreamConfig& config, FrameSink& sink,
                                                     std::string& error) = 0;
};

}  // namespace tiralo::screencap
