// The stand-in capture platform: displays, applications and windows from a scenario, a media
// clock that the scenario controls, and a stream that delivers samples at chosen times (in real
// time by default), with every failure the helper handles: a failed or empty content request, a
// stream that cannot be set up or started, samples of the wrong type, invalid, without image or
// with bad planes, and a stream that stops with an error. Scenario keys: docs/screen-capture.md.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/capture/ScreenCapture.h"

namespace tiralo::screencap {

struct SimSampleSeries {
  int64_t atMs = 0;  // from the stream's start
  int64_t everyMs = 0;
  int64_t count = 1;  // -1: without end
  SampleType type = SampleType::screen;
  bool valid = true;
  bool image = true;
  int planes = 2;
  int missingPlane = -1;  // 0 or 1: that plane has no address
};

struct SimScenario {
  std::optional<std::string> contentError;
  bool noContent = false;
  ScreenContent content;
  uint32_t mainDisplay = 0;
  std::optional<std::string> streamInitError;
  std::optional<std::string> startError;
  int64_t clockStartMs = 1000000;
  bool realTime = true;
  int strideAlign = 64;
  std::vector<SimSampleSeries> samples;
  std::optional<int64_t> stopAtMs;
  std::string stopError = "The stream stopped.";
};

class SimScreenCaptureSystem : public ScreenCaptureSystem {
 public:
  explicit SimScreenCaptureSystem(SimScenario scenario);
  ~SimScreenCaptureSystem() override;

  bool content(std::optional<ScreenContent>& out, std::string& error) override;
  uint32_t mainDisplayId() override { return scenario_.mainDisplay; }
  double mediaTime() override;
  std::unique_ptr<ScreenStream> createStream(const StreamConfig& config, FrameSink& sink,
                                             std::string& error) override;

  // For tests: the configuration of the last stream created, and the clock.
  std::optional<StreamConfig> lastConfig() const;
  void setClockMs(int64_t ms) { clockUs_.store(ms * 1000); }
  const SimScenario& scenario() const { return scenario_; }

 private:
  friend class SimScreenStream;
  SimScenario scenario_;
  std::atomic<int64_t> clockUs_;
  mutable std::mutex mutex_;
  std::optional<StreamConfig> lastConfig_;
};

// Parses a scenario; null with a message naming the offending place on any error.
std::unique_ptr<SimScreenCaptureSystem> sim_screen_capture_from_json(const std::string& text,
                                                                     std::string& error);
std::unique_ptr<SimScreenCaptureSystem> sim_screen_capture_from_file(const std::string& path,
                                                                     std::string& error);

}  // namespace tiralo::screencap
