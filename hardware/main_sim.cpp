// Stand-in build of tiralo-hardware-input: the same program on the scripted audio system,
// whose world comes from the scenario file named by TIRALO_SIM_SCENARIO.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/StdFds.h"
#include "hardware/HardwareInput.h"
#include "platform/audio/sim/SimAudioSystem.h"

int main(int argc, char** argv) {
  tiralo_reserve_std_fds();
  const char* path = std::getenv("TIRALO_SIM_SCENARIO");
  if (!path || !*path) {
    std::fprintf(stderr,
                 "[CoreAudioCapture] TIRALO_SIM_SCENARIO is not set: the stand-in build needs a "
                 "scenario file.\n");
    return 1;
  }
  std::string error;
  auto sys = tiralo::audio::sim_audio_system_from_file(path, error);
  if (!sys) {
    std::fprintf(stderr, "[CoreAudioCapture] Cannot load the stand-in scenario: %s\n",
                 error.c_str());
    return 1;
  }
  return tiralo::tiralo_hardware_input_main(argc, argv, *sys);
}
