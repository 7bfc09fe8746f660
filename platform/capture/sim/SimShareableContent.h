// The stand-in screen capture: shareable content, and streams that deliver audio sample
// buffers (in the scenario's layout, rate and lengths) and optional video buffers on the
// caller's queues, and that can stop on their own with an error. Scenario section
// "screenCapture" (docs/sim-scenarios.md).
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture/ShareableContent.h"

namespace tiralo::capture {

struct SimCaptureAudio {
  std::string layout = "interleaved";  // planar, interleaved, mono, empty, threeMono
  uint32_t frames = 480;
  std::optional<uint32_t> rightFrames;         // planar: a right buffer of another length
  std::optional<double> sampleRate = 48000.0;  // absent: no format description
  uint32_t intervalMs = 10;
  float levels[2] = {0.25f, -0.5f};
};

struct SimCaptureConfig {
  ShareableContent content;
  std::string fetchError;      // non-empty: the content fetch fails with it
  std::string addOutputError;  // non-empty: adding the stream output fails with it
  std::string startError;      // non-empty: starting the capture fails with it
  SimCaptureAudio audio;
  uint32_t videoEveryMs = 0;  // 0: no video buffers
  uint32_t stopAfterMs = 0;   // 0: never stops on its own
  std::string stopError = "The stream was stopped by the system.";
};

// What the last created stream was asked for, for tests.
struct SimCaptureRecord {
  bool created = false;
  ContentFilter filter;
  StreamConfiguration configuration;
  std::string audioQueueLabel;
};

class SimShareableContent : public ScreenCaptureService {
 public:
  explicit SimShareableContent(SimCaptureConfig config);
  bool getShareableContent(bool excludeDesktopWindows, bool onScreenWindowsOnly,
                           ShareableContent& out, std::string& error) override;
  std::unique_ptr<CaptureStream> createStream(const ContentFilter& filter,
                                              const StreamConfiguration& configuration,
                                              StreamDelegate* delegate) override;
  SimCaptureRecord record() const;

  struct Shared;  // shared with the streams it creates

 private:
  std::shared_ptr<Shared> shared_;
};

std::unique_ptr<SimShareableContent> sim_screen_capture_from_json(const std::string& sectionJson,
                                                                  std::string& error);
std::unique_ptr<SimShareableContent> sim_screen_capture_from_file(const std::string& path,
                                                                  std::string& error);

}  // namespace tiralo::capture
