// The application tap's route and device-name rules, and its capture command line. The first
// byte picks what the rest is:
//   0: the command line after the program name, NUL-separated: the parse the program makes, and
//      for a device capture the device-name rule (on a world of three devices) and the route;
//   1: a stand-in audio world (JSON): the output devices of its processes, the route chosen
//      for them and the device-name rule for a few names a person types;
//   2: a captured buffer list as a device delivers it (counts, sizes, channels, pair): the
//      real-time rules that turn it into one stereo packet in the output queue.
// The queue stands as started and the target plays its writer, emptying it after every packet
// (no thread: every list is copied, none dropped for a full ring, and runs repeat exactly).
#include <fuzzer/FuzzedDataProvider.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/audio/sim/SimTapSystem.h"
#include "tap/AppAudioTap.h"
#include "tap/AudioOutput.h"
#include "tap/Routes.h"
#include "tap/Text.h"

using namespace tiralo;
using namespace tiralo::tap;

namespace {

const char* kDevices = R"({
  "devices": [
    {"id": 50, "uid": "BuiltInSpeakers", "name": "MacBook Pro Speakers", "outputStreams": [2]},
    {"id": 51, "uid": "UAD-1234", "name": "Universal Audio Thunderbolt", "outputStreams": [8, 2],
     "preferredStereo": [3, 4]},
    {"id": 52, "uid": "Scarlett-18i20", "name": "Scarlett 18i20 \u00c4\u00df", "outputStreams": [2, 8],
     "preferredStereo": [3, 4]}
  ],
  "defaultOutput": 50})";

bool knownUID(const std::string& uid) {
  return uid == "BuiltInSpeakers" || uid == "UAD-1234" || uid == "Scarlett-18i20";
}

void checkRoute(const std::string& route) {
  const auto [left, right] = parseChannelRoute(route);
  if (left < 0 || right < 0) __builtin_trap();
}

void commandLine(const uint8_t* data, size_t size) {
  static std::unique_ptr<audio::SimTapSystem> sys = [] {
    std::string error;
    auto s = audio::sim_tap_system_from_json(kDevices, error);
    if (!s) __builtin_trap();
    return s;
  }();
  std::vector<std::string> args{"tiralo-app-audio-tap"};
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(char(data[i]));
    }
  }
  if (size > 0) args.push_back(current);
  const TapCommand command = parseTapCommandLine(args);
  if (command.announceFallback && !(args.size() > 3 && args[2] == "app")) __builtin_trap();
  if (command.kind == TapCommand::Kind::CaptureDevice) {
    checkRoute(command.channelRoute);
    const std::string uid = resolveRealDeviceUID(*sys, command.deviceUID);
    if (!knownUID(uid) && uid != command.deviceUID &&
        uid != std::string(trimSpacesTabs(command.deviceUID)))
      __builtin_trap();
  }
  for (size_t i = 1; i < args.size(); ++i) checkRoute(args[i]);
}

void world(const uint8_t* data, size_t size) {
  // Timed events would start a thread that outlives nothing here: they are left out.
  std::string text(reinterpret_cast<const char*>(data), size);
  try {
    auto j = nlohmann::json::parse(text);
    if (j.is_object() && j.erase("events")) text = j.dump();
  } catch (const nlohmann::json::exception&) {
  }
  std::string error;
  auto sys = audio::sim_tap_system_from_json(text, error);
  if (!sys) return;
  std::vector<audio::ObjectID> processes;
  if (sys->getProcessObjectList(processes) != 0) processes.clear();
  const auto devices = tiraloAppOutputDevices(*sys, processes);
  (void)tiraloDeviceSummaries(devices);
  const TiraloAppTapRoute route = tiraloAppTapRoute(devices);
  if (route.isDevicePair()) {
    if (devices.size() != 1 || route.uid != devices[0].uid) __builtin_trap();
    if (route.left < 0 || route.left >= devices[0].stream0Channels || route.right < 0 ||
        route.right >= devices[0].stream0Channels)
      __builtin_trap();
  }
  for (const char* name : {"default", "", "universal", "My Apollo", "speakers", "UAD-1234"})
    (void)resolveRealDeviceUID(*sys, name);
}

void bufferList(const uint8_t* data, size_t size) {
  gQueue.running.store(1);
  FuzzedDataProvider in(data, size);
  const uint32_t count = in.ConsumeIntegralInRange<uint32_t>(0, 6);
  std::vector<std::vector<uint8_t>> storage(count);
  std::vector<audio::AudioBuffer> buffers(count);
  for (uint32_t i = 0; i < count; ++i) {
    buffers[i].numberChannels = in.ConsumeIntegralInRange<uint32_t>(0, 40);
    const uint32_t bytes = in.ConsumeIntegralInRange<uint32_t>(0, 80000);
    // A device's buffer holds what its size says; sometimes it is missing.
    if (in.ConsumeBool()) {
      storage[i].assign(bytes, 0);
      buffers[i].data = storage[i].data();
    }
    buffers[i].dataByteSize = bytes;
  }
  const int left = in.ConsumeIntegralInRange<int>(-2, 40);
  const int right = in.ConsumeIntegralInRange<int>(-2, 40);
  const uint32_t rate = in.ConsumeIntegral<uint32_t>();
  audio::AudioBufferList list{count, count ? buffers.data() : nullptr};
  tiraloEnqueueChannelPair(&list, left, right, rate);
  gQueue.tail.store(gQueue.head.load());
  enqueueStereoBuffers(&list, rate);
  gQueue.tail.store(gQueue.head.load());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  switch (data[0] % 3) {
    case 0:
      commandLine(data + 1, size - 1);
      break;
    case 1:
      world(data + 1, size - 1);
      break;
    default:
      bufferList(data + 1, size - 1);
      break;
  }
  return 0;
}
