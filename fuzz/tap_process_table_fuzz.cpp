// The application tap's process-table reader: the bytes are what /bin/ps wrote, read through
// the stand-in process table by the same discovery calls the capture runners make (an
// application's processes, the product's own processes to leave out), on a small world of
// running applications and audio process objects. Whatever the table says, the target and the
// product's own identifiers stay in the results, and every parsed row is a lowercased command.
#include <memory>
#include <set>
#include <string>

#include "platform/audio/sim/SimTapSystem.h"
#include "platform/capture/sim/SimShareableContent.h"
#include "platform/system/sim/SimProcessTable.h"
#include "platform/workspace/sim/SimWorkspace.h"
#include "tap/Discovery.h"

using namespace tiralo;

namespace {

const char* kTaps = R"({"processes": [
  {"id": 1001, "pid": 1}, {"id": 1800, "pid": 800}, {"id": 1900, "pid": 900},
  {"id": 5242, "pid": 4242}, {"id": 5300, "pid": 4300}, {"id": 6000, "pid": 5000},
  {"id": 6001, "pid": 5001}, {"id": 7000, "pid": 6000}]})";
const char* kApps = R"({"applications": [
  {"pid": 800, "name": "Tiralo", "bundleId": "audio.tiralo.app"},
  {"pid": 4242, "name": "Spotify", "bundleId": "com.spotify.client"},
  {"pid": 5000, "name": "Safari", "bundleId": "com.apple.Safari"},
  {"pid": 5200, "name": "Google Chrome", "bundleId": "com.google.Chrome"}]})";

struct World {
  std::unique_ptr<audio::SimTapSystem> audio;
  std::unique_ptr<workspace::SimWorkspace> workspace;
  std::unique_ptr<capture::SimShareableContent> capture;
};

World& world() {
  static World w = [] {
    std::string error;
    World made{audio::sim_tap_system_from_json(kTaps, error),
               workspace::sim_workspace_from_json(kApps, error),
               capture::sim_screen_capture_from_json("", error)};
    if (!made.audio || !made.workspace || !made.capture) __builtin_trap();
    return made;
  }();
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  if (auto rows = tap::parseProcessTable(bytes)) {
    std::set<int32_t> seeds;
    for (const auto& r : *rows) {
      if (r.command.empty()) __builtin_trap();
      seeds.insert(r.pid);
      if (seeds.size() >= 4) break;
    }
    const auto reached = tap::withDescendants(seeds, tap::childMap(*rows));
    for (int32_t s : seeds)
      if (!reached.count(s)) __builtin_trap();
    for (const auto& r : *rows) (void)tap::commandKeywords(r.command, true, true);
  }

  World& w = world();
  system::SimProcessTable table(system::SimProcessTableConfig{bytes, false, 900, 800});
  tap::TapPlatform platform{*w.audio, *w.workspace, *w.capture, table};
  for (int32_t target : {4242, 5000, 6000}) {
    const auto pids = tap::appProcessPIDs(platform, target);
    if (!pids.count(target)) __builtin_trap();
    (void)tap::getAppAudioObjectIDs(platform, target);
  }
  const auto own = tap::getAllTiraloAndSelfProcessPIDs(platform);
  if (!own.count(900) || !own.count(800)) __builtin_trap();
  (void)tap::getExcludedAudioObjectIDs(platform);
  return 0;
}
