// Stand-in build of tiralo-screen-capture: the same program on the scripted capture platform,
// whose world comes from the scenario file named by TIRALO_SIM_SCENARIO.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/StdFds.h"
#include "platform/capture/sim/SimScreenCapture.h"
#include "screen/ScreenCaptureHelper.h"

int main(int argc, char** argv) {
  tiralo_reserve_std_fds();
  const char* path = std::getenv("TIRALO_SIM_SCENARIO");
  if (!path || !*path) {
    std::fprintf(stderr, "TIRALO_SIM_SCENARIO is not set: the stand-in build needs a scenario.\n");
    return 1;
  }
  std::string error;
  auto system = tiralo::screencap::sim_screen_capture_from_file(path, error);
  if (!system) {
    std::fprintf(stderr, "Cannot load the stand-in scenario: %s\n", error.c_str());
    return 1;
  }
  return tiralo::screen::tiralo_screen_capture_main(argc, argv, *system);
}
