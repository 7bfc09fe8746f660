// Output device channel model and route selection: which channels of which device an
// application's capture takes, and how a captured buffer list becomes one stereo packet.
// Channel numbers are zero-based here, one-based in everything a person reads or types.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio/ProcessTaps.h"

namespace tiralo::tap {

struct TiraloAppOutputDevice {
  std::string uid;
  int totalChannels = 0;
  int stream0Channels = 0;
  int stereoLeft = 0;
  int stereoRight = 1;
};

struct TiraloAppTapRoute {
  enum class Kind { DevicePair, Mixdown };
  Kind kind = Kind::Mixdown;
  std::string uid;  // device pair only
  int left = 0;
  int right = 1;

  static TiraloAppTapRoute mixdown() { return {}; }
  static TiraloAppTapRoute devicePair(std::string uid, int left, int right) {
    return {Kind::DevicePair, std::move(uid), left, right};
  }
  bool isDevicePair() const { return kind == Kind::DevicePair; }
  bool operator==(const TiraloAppTapRoute& o) const {
    if (kind != o.kind) return false;
    return kind == Kind::Mixdown || (uid == o.uid && left == o.left && right == o.right);
  }
};

// "uid ch=8 stereo0=8 stereo=3-4" style summary of one device.
std::string tiraloDeviceSummary(const TiraloAppOutputDevice& device);
std::string tiraloDeviceSummaries(const std::vector<TiraloAppOutputDevice>& devices);

std::vector<TiraloAppOutputDevice> tiraloAppOutputDevices(
    audio::ProcessTapSystem& sys, const std::vector<audio::ObjectID>& processObjects);
TiraloAppTapRoute tiraloAppTapRoute(const std::vector<TiraloAppOutputDevice>& devices);
std::optional<std::string> tiraloDeviceUID(audio::ProcessTapSystem& sys, audio::ObjectID device);
std::vector<int> tiraloOutputStreamChannelCounts(audio::ProcessTapSystem& sys,
                                                 audio::ObjectID device);
std::pair<int, int> tiraloPreferredStereoPair(audio::ProcessTapSystem& sys, audio::ObjectID device);
std::optional<std::string> getDefaultOutputDeviceUID(audio::ProcessTapSystem& sys);
std::string resolveRealDeviceUID(audio::ProcessTapSystem& sys, const std::string& inputUID);
std::pair<int, int> parseChannelRoute(const std::string& route);

// Real-time rules, called on the IO thread: no allocation, no lock, no platform call.
int64_t tiraloPlanarFrameCount(std::optional<uint32_t> leftBytes,
                               std::optional<uint32_t> leftChannels,
                               std::optional<uint32_t> rightBytes,
                               std::optional<uint32_t> rightChannels,
                               std::optional<uint32_t> silenceBytes);
void tiraloEnqueueChannelPair(const audio::AudioBufferList* list, int leftChannel, int rightChannel,
                              uint32_t sampleRate);
void enqueueStereoBuffers(const audio::AudioBufferList* list, uint32_t sampleRate);

}  // namespace tiralo::tap
