// Watch mode in process, on the stand-in audio system, where a program test cannot reach:
// notifications carrying several addresses, the watched list after the end of a watch.
// Each case runs in a forked child so standard output and the exit status are its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "devices/Ratectl.h"
#include "platform/audio/sim/SimAudioSystem.h"
#include "tests/devices/ChildRunner.h"

using namespace tiralo;
using tiralo::test::Child;
using tiralo::test::ChildResult;
namespace prop = tiralo::audio::prop;

namespace {

std::unique_ptr<audio::SimAudioSystem> world(const char* json) {
  std::string error;
  auto sys = audio::sim_audio_system_from_json(json, error);
  if (!sys) {
    std::fprintf(stderr, "scenario: %s\n", error.c_str());
    _exit(90);
  }
  return sys;
}

const char kTwoDevices[] = R"({
  "devices": [
    {"id": 40, "name": "Mic", "input": {"streams": [2], "elementNames": ["Left", "Right"]}},
    {"id": 41, "name": "Speakers", "output": {"streams": [2]}}
  ],
  "defaultInput": 40, "defaultOutput": 41
})";

// Catches a listener that reports only the first address of a notification, or reports
// addresses it does not watch.
TEST(RatectlWatch, OneLinePerRelevantAddress) {
  Child c([] {
    auto sys = world(kTwoDevices);
    std::thread notifier([&] {
      // The listeners may be called as soon as the run loop exists, even before the
      // ready line; their lines must still come after it.
      while (g_watchRunLoop.load() < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const PropertyAddress device[] = {
          kWatchRateAddr,
          {prop::kDeviceIsAlive, audio::Scope::Global, 0},
          kWatchOutputConfigAddr,
          kWatchInputConfigAddr,
      };
      watch_device_listener(40, 4, device, sys.get());
      const PropertyAddress system[] = {
          {prop::kDefaultOutputDevice, audio::Scope::Global, 0},
          {prop::kDevices, audio::Scope::Global, 0},
          {prop::kDefaultInputDevice, audio::Scope::Global, 0},
      };
      watch_system_listener(audio::kSystemObject, 3, system, sys.get());
      kill(getpid(), SIGTERM);
    });
    int status = watch_devices(*sys);
    notifier.join();
    return status;
  });
  ChildResult r = c.finish();
  EXPECT_EQ(r.out,
            "{\"status\": \"watching\"}\n"
            "{\"event\": \"device-changed\", \"reason\": \"rate\"}\n"
            "{\"event\": \"device-changed\", \"reason\": \"channels\"}\n"
            "{\"event\": \"device-changed\", \"reason\": \"channels\"}\n"
            "{\"event\": \"device-changed\", \"reason\": \"default\"}\n"
            "{\"event\": \"device-changed\", \"reason\": \"devices\"}\n"
            "{\"event\": \"device-changed\", \"reason\": \"default\"}\n");
  EXPECT_EQ(r.exitCode, 0);
}

// Catches listeners left on devices after the watch ends, and the watched list not
// following the device list.
TEST(RatectlWatch, ListenersFollowTheDeviceList) {
  Child c([] {
    auto sys = world(kTwoDevices);
    std::thread stopper([] {
      while (g_watchRunLoop.load() < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      kill(getpid(), SIGTERM);
    });
    const int watchStatus = watch_devices(*sys);
    stopper.join();
    if (watchStatus != 0) return 4;
    // Every listener was removed: removing one again is refused.
    bool clean =
        sys->removePropertyListener(40, kWatchRateAddr, watch_device_listener, sys.get()) != 0 &&
        sys->removePropertyListener(audio::kSystemObject, {prop::kDevices, audio::Scope::Global, 0},
                                    watch_system_listener, sys.get()) != 0;
    if (!clean || g_watchedDevices != nullptr || g_watchedDeviceCount != 0) return 3;
    // Refreshing by hand picks up a device added since.
    audio::ScenarioDeviceConfig extra;
    extra.id = 50;
    sys->addDevice(std::make_shared<audio::ScenarioDevice>(extra));
    refresh_device_listeners(*sys);
    bool watched = g_watchedDeviceCount == 3 && g_watchedDevices[2] == 50 &&
                   sys->removePropertyListener(50, kWatchInputConfigAddr, watch_device_listener,
                                               sys.get()) == 0;
    return watched ? 0 : 4;
  });
  ChildResult r = c.finish();
  EXPECT_EQ(r.exitCode, 0);
}

}  // namespace
