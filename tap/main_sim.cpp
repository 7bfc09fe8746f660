// Stand-in build of tiralo-app-audio-tap: the same program on the scripted platform, whose
// world comes from the scenario file named by TIRALO_SIM_SCENARIO (sections "processTaps",
// "workspace", "screenCapture" and "processTable").
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/StdFds.h"
#include "platform/audio/sim/SimTapSystem.h"
#include "platform/capture/sim/SimShareableContent.h"
#include "platform/system/sim/SimProcessTable.h"
#include "platform/workspace/sim/SimWorkspace.h"
#include "tap/AppAudioTap.h"

int main(int argc, char** argv) {
  tiralo_reserve_std_fds();
  // Before any stand-in service starts a thread, so that every thread inherits the mask.
  tiralo::tap::blockStopSignals();
  const char* path = std::getenv("TIRALO_SIM_SCENARIO");
  if (!path || !*path) {
    std::fprintf(stderr,
                 "ERROR: TIRALO_SIM_SCENARIO is not set: the stand-in build needs a scenario "
                 "file.\n");
    return 1;
  }
  std::string error;
  auto audio = tiralo::audio::sim_tap_system_from_file(path, error);
  auto workspace = audio ? tiralo::workspace::sim_workspace_from_file(path, error) : nullptr;
  auto capture = workspace ? tiralo::capture::sim_screen_capture_from_file(path, error) : nullptr;
  auto table = capture ? tiralo::system::sim_process_table_from_file(path, error) : nullptr;
  if (!table) {
    std::fprintf(stderr, "ERROR: Cannot load the stand-in scenario: %s\n", error.c_str());
    return 1;
  }
  tiralo::tap::TapPlatform platform{*audio, *workspace, *capture, *table};
  return tiralo::tap::tiralo_app_audio_tap_main(argc, argv, platform);
}
