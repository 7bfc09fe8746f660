/*
 * Captures one application's audio through the screen-capture service. start finds the process
 * among the shareable content and builds a filter on the first display holding only that
 * application. It then starts a stream asking for 48 kHz stereo audio. The runner is the stream's
 * output and delegate: audio sample buffers arrive on its serial queue and go to
 * enqueueStereoBuffers, and a stop of the stream ends the process. The stream is stored only after
 * capture starts, so a failed start leaves it null.
 */
#include <cmath>

#include "tap/Runners.h"
#include "tap/Support.h"

namespace tiralo::tap {

ScreenCaptureKitAudioTapRunner::ScreenCaptureKitAudioTapRunner(TapPlatform& platform,
                                                               int32_t targetPID)
    : platform(platform), targetPID(targetPID) {}

ScreenCaptureKitAudioTapRunner::~ScreenCaptureKitAudioTapRunner() = default;

std::optional<std::string> ScreenCaptureKitAudioTapRunner::start() {
  capture::ShareableContent content;
  std::string error;
  if (!platform.capture.getShareableContent(false, false, content, error)) return error;
  const capture::ShareableApplication* app = nullptr;
  for (const auto& a : content.applications)
    if (a.processID == targetPID) {
      app = &a;
      break;
    }
  if (!app) {
    statusLine("ERROR: Target application (PID " + std::to_string(targetPID) +
               ") not found in shareable content.\n");
    exitProcessNow(1);
  }
  if (content.displays.empty()) {
    statusLine("ERROR: No display found.\n");
    exitProcessNow(1);
  }
  capture::ContentFilter filter;
  filter.display = content.displays.front();
  filter.includedApplications = {*app};
  capture::StreamConfiguration configuration;
  configuration.capturesAudio = true;
  configuration.sampleRate = 48000;
  configuration.channelCount = 2;
  configuration.excludesCurrentProcessAudio = true;
  // Video still flows in the stream; a 4×4 frame with a one-second minimum interval keeps it
  // small, and didOutputSampleBuffer drops non-audio output.
  configuration.width = 4;
  configuration.height = 4;
  configuration.minimumFrameIntervalValue = 1;
  configuration.minimumFrameIntervalTimescale = 1;
  auto created = platform.capture.createStream(filter, configuration, this);
  if (!created) return std::string("The capture stream could not be created.");
  // Held as a member so the queue lives as long as the stream that delivers on it.
  sampleQueue = std::make_unique<SerialQueue>("tiralo.tap.audio");
  if (!created->addStreamOutput(this, capture::OutputType::Audio, *sampleQueue, error))
    return error;
  if (!created->startCapture(error)) return error;
  stream = std::move(created);
  statusLine("READY: ScreenCaptureKit Audio Tap active for " + oneLine(app->applicationName) +
             " (PID " + std::to_string(targetPID) + ") at 48000 Hz Stereo Float32\n");
  return std::nullopt;
}

void ScreenCaptureKitAudioTapRunner::didOutputSampleBuffer(capture::CaptureStream&,
                                                           const capture::SampleBuffer& buffer,
                                                           capture::OutputType type) {
  if (type != capture::OutputType::Audio || !buffer.isValid()) return;
  audio::AudioBuffer room[2];
  audio::AudioBufferList list;
  // Room for two buffers, the most enqueueStereoBuffers accepts.
  if (!buffer.getAudioBufferList(room, 2, list)) return;
  if (list.numberBuffers == 0) return;
  // Keeps the configured 48000 unless the buffer reports a finite rate within 8000 to 192000 Hz,
  // truncated. 44100.0 gives 44100; 0 or NaN keeps 48000.
  uint32_t rate = 48000;
  double formatRate = 0;
  if (buffer.getFormatSampleRate(formatRate) && std::isfinite(formatRate)) {
    const double whole = std::trunc(formatRate);
    if (whole >= 8000 && whole <= 192000) rate = uint32_t(whole);
  }
  enqueueStereoBuffers(&list, rate);
}

void ScreenCaptureKitAudioTapRunner::didStopWithError(capture::CaptureStream&,
                                                      const std::string& description) {
  statusLine("STREAM_STOPPED: " + oneLine(description) + "\n");
  exitProcessNow(0);
}

}  // namespace tiralo::tap
