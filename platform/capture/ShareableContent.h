// Screen capture: shareable content, content filters and capture streams whose audio (and
// video) sample buffers arrive on a serial queue the caller chooses.
//
// Contract:
// - `getShareableContent` and `CaptureStream::startCapture` wait for the platform's answer;
//   they are called off the main thread. A failure carries a human-readable description.
// - Sample buffers are valid only during the output callback; the audio buffer list points
//   into the buffer's own storage (retained for the callback's duration).
// - `StreamDelegate::didStopWithError` runs on a platform thread when the stream ends
//   without being asked to (the user revoked permission, the display went away).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/SerialQueue.h"
#include "platform/audio/BufferList.h"

namespace tiralo::capture {

struct ShareableApplication {
  int32_t processID = 0;
  std::string applicationName;
  std::string bundleIdentifier;
};

struct ShareableDisplay {
  uint32_t displayID = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

struct ShareableContent {
  std::vector<ShareableApplication> applications;
  std::vector<ShareableDisplay> displays;
};

// A display, narrowed to the given applications, minus the given windows.
struct ContentFilter {
  ShareableDisplay display;
  std::vector<ShareableApplication> includedApplications;
  std::vector<uint32_t> exceptedWindows;
};

struct StreamConfiguration {
  bool capturesAudio = false;
  int sampleRate = 48000;
  int channelCount = 2;
  bool excludesCurrentProcessAudio = false;
  uint32_t width = 0;
  uint32_t height = 0;
  int64_t minimumFrameIntervalValue = 0;  // seconds = value / timescale; 0: as fast as it comes
  int32_t minimumFrameIntervalTimescale = 0;
};

enum class OutputType { Screen, Audio };

class SampleBuffer {
 public:
  virtual ~SampleBuffer() = default;
  virtual bool isValid() const = 0;
  // Fills room (capacity buffers) with the audio buffer list; false when the buffer has
  // none or it needs more buffers than room holds.
  virtual bool getAudioBufferList(audio::AudioBuffer* room, uint32_t capacity,
                                  audio::AudioBufferList& out) const = 0;
  // The stream description's sample rate; false when there is no format description.
  virtual bool getFormatSampleRate(double& out) const = 0;
};

class CaptureStream;

class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  virtual void didOutputSampleBuffer(CaptureStream& stream, const SampleBuffer& buffer,
                                     OutputType type) = 0;
};

class StreamDelegate {
 public:
  virtual ~StreamDelegate() = default;
  virtual void didStopWithError(CaptureStream& stream, const std::string& description) = 0;
};

class CaptureStream {
 public:
  virtual ~CaptureStream() = default;  // stops capture
  // Sample buffers of the type are delivered to output on queue (which must outlive the
  // stream).
  virtual bool addStreamOutput(StreamOutput* output, OutputType type, SerialQueue& queue,
                               std::string& error) = 0;
  virtual bool startCapture(std::string& error) = 0;
};

class ScreenCaptureService {
 public:
  virtual ~ScreenCaptureService() = default;
  virtual bool getShareableContent(bool excludeDesktopWindows, bool onScreenWindowsOnly,
                                   ShareableContent& out, std::string& error) = 0;
  virtual std::unique_ptr<CaptureStream> createStream(const ContentFilter& filter,
                                                      const StreamConfiguration& configuration,
                                                      StreamDelegate* delegate) = 0;
};

}  // namespace tiralo::capture
