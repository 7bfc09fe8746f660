// The capture runners of tiralo-app-audio-tap. Each exposes start() and stop(); destroying
// a runner stops it; whatever a failed start built is torn down in reverse order.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/SerialQueue.h"
#include "tap/Routes.h"
#include "tap/Support.h"
#include "tap/TapPlatform.h"

namespace tiralo::tap {

// Feature texts of the UNSUPPORTED_OS line.
extern const char* const kAppTapFeature;
extern const char* const kDeviceTapFeature;
extern const char* const kGlobalTapFeature;

// One application in isolation: a tap on its process objects (a device pair or the stereo
// mixdown), rebuilt 300 ms after its output devices or the tap's rate change.
class CoreAudioProcessTapRunner : public std::enable_shared_from_this<CoreAudioProcessTapRunner> {
 public:
  static std::shared_ptr<CoreAudioProcessTapRunner> create(TapPlatform& platform, int32_t targetPID,
                                                           std::string appName);
  ~CoreAudioProcessTapRunner();
  bool start();
  // For good; never interleaves with a rebuild (it runs on the control queue too).
  void stop();

  const std::string& controlQueueLabel() const { return controlQueue->label(); }
  uint32_t currentSampleRate() const { return sampleRate; }

 private:
  CoreAudioProcessTapRunner(TapPlatform& platform, int32_t targetPID, std::string appName);
  static audio::Status processTapIOProc(audio::ObjectID device,
                                        const audio::AudioBufferList* inInputData,
                                        void* clientData);
  TiraloAppTapRoute chooseRoute();
  bool buildTap(const TiraloAppTapRoute& route);
  void teardownTap();
  void announceReady();
  void installDeviceListeners();
  void scheduleRebuild();
  void rebuild();
  bool tapRateChanged();
  struct RebuildReason {
    const char* warnText;  // what the mixdown WARN line calls it
    const char* text;      // what the INFO and ERROR lines call it
  };
  void rebuildOnto(const TiraloAppTapRoute& newRoute, const RebuildReason& reason);
  void watchTapFormat();
  void handleIO(const audio::AudioBufferList* inInputData);

  TapPlatform& platform;
  int32_t targetPID;
  std::string appName;
  audio::ObjectID tapID = 0;
  audio::ObjectID aggregateDeviceID = 0;
  audio::IOProcID ioProcID = 0;
  uint32_t sampleRate = 48000;
  TiraloAppTapRoute route = TiraloAppTapRoute::mixdown();
  int routeLeft = 0;
  int routeRight = 1;
  bool routedPair = false;
  std::vector<audio::ObjectID> processObjects;
  bool stopped = false;
  struct DeviceListener {
    audio::ObjectID object;
    audio::PropertyAddress address;
    audio::ListenerToken token;
  };
  std::vector<DeviceListener> deviceListeners;
  TapFormatWatch formatWatch;  // on the current tap; moves with it at a rebuild
  bool rebuildPending = false;
  std::unique_ptr<SerialQueue> controlQueue;
};

// What the machine plays into one output device, minus the product's own processes, as
// one channel pair of the device's first output stream. Rebuilt 300 ms after the tap's
// rate changes.
class CoreAudioDeviceOutputTapRunner {
 public:
  CoreAudioDeviceOutputTapRunner(TapPlatform& platform, const std::string& deviceUID,
                                 const std::string& channelRoute = "1-2");
  ~CoreAudioDeviceOutputTapRunner();
  bool start();
  // For good; never interleaves with a rebuild (it runs on the control queue too).
  void stop();
  const std::string& resolvedDeviceUID() const { return deviceUID; }

 private:
  static audio::Status deviceTapIOProc(audio::ObjectID device,
                                       const audio::AudioBufferList* inInputData, void* clientData);
  bool buildTap();
  void announceReady();
  void scheduleRebuild();
  void rebuild();
  void handleIO(const audio::AudioBufferList* inInputData);

  TapPlatform& platform;
  audio::ObjectID tapID = 0;
  audio::ObjectID aggregateDeviceID = 0;
  audio::IOProcID ioProcID = 0;
  uint32_t sampleRate = 48000;
  int tapChannels = 0;
  std::string deviceUID;
  int leftChannel = 0;
  int rightChannel = 1;
  std::vector<audio::ObjectID> excluded;  // found once at start
  bool stopped = false;
  bool rebuildPending = false;
  TapFormatWatch formatWatch;
  // Last, so that it is gone (its blocks dropped or finished) before anything they use.
  std::unique_ptr<SerialQueue> controlQueue;
};

// Everything the machine plays, as a stereo mixdown, minus the product's own processes.
// Rebuilt 300 ms after the tap's rate changes.
class CoreAudioGlobalTapRunner {
 public:
  CoreAudioGlobalTapRunner(TapPlatform& platform,
                           std::optional<std::string> targetDeviceUID = std::nullopt);
  ~CoreAudioGlobalTapRunner();
  bool start();
  // For good; never interleaves with a rebuild (it runs on the control queue too).
  void stop();

 private:
  static audio::Status globalTapIOProc(audio::ObjectID device,
                                       const audio::AudioBufferList* inInputData, void* clientData);
  bool buildTap();
  void announceReady();
  void scheduleRebuild();
  void rebuild();
  void handleIO(const audio::AudioBufferList* inInputData);

  TapPlatform& platform;
  audio::ObjectID tapID = 0;
  audio::ObjectID aggregateDeviceID = 0;
  audio::IOProcID ioProcID = 0;
  uint32_t sampleRate = 48000;
  std::optional<std::string> targetDeviceUID;
  std::string mainDeviceUID;              // resolved once at start
  std::vector<audio::ObjectID> excluded;  // found once at start
  bool stopped = false;
  bool rebuildPending = false;
  TapFormatWatch formatWatch;
  // Last, so that it is gone (its blocks dropped or finished) before anything they use.
  std::unique_ptr<SerialQueue> controlQueue;
};

// One application through the screen-capture service's audio stream: the fallback when no
// process tap can be used. Once started it must live as long as the process (it is the
// stream's output and delegate).
class ScreenCaptureKitAudioTapRunner : public capture::StreamOutput,
                                       public capture::StreamDelegate {
 public:
  ScreenCaptureKitAudioTapRunner(TapPlatform& platform, int32_t targetPID);
  ~ScreenCaptureKitAudioTapRunner() override;
  // Waits for the service; the error's description on failure. Ends the process itself
  // (status 1) when the application or a display is missing.
  std::optional<std::string> start();

  void didOutputSampleBuffer(capture::CaptureStream& stream, const capture::SampleBuffer& buffer,
                             capture::OutputType type) override;
  // Writes STREAM_STOPPED and ends the process with status 0 at once.
  void didStopWithError(capture::CaptureStream& stream, const std::string& description) override;

 private:
  TapPlatform& platform;
  int32_t targetPID;
  std::unique_ptr<SerialQueue> sampleQueue;
  std::unique_ptr<capture::CaptureStream> stream;
};

}  // namespace tiralo::tap
