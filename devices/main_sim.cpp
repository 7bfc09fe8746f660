// ratectl, stand-in build: the world comes from the scenario file named by
// TIRALO_SIM_SCENARIO. Only the test build reads that variable.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/StdFds.h"
#include "devices/Ratectl.h"
#include "platform/audio/sim/SimAudioSystem.h"

int main(int argc, char** argv) {
  tiralo_reserve_std_fds();
  const char* path = std::getenv("TIRALO_SIM_SCENARIO");
  if (path == nullptr || path[0] == '\0') {
    std::fprintf(stderr, "ratectl (sim): TIRALO_SIM_SCENARIO is not set\n");
    return 2;
  }
  std::string error;
  auto sys = tiralo::audio::sim_audio_system_from_file(path, error);
  if (!sys) {
    std::fprintf(stderr, "ratectl (sim): %s\n", error.c_str());
    return 2;
  }
  int status = tiralo::ratectl_main(argc, argv, *sys);
  // Listener threads end with the audio system, before stdio is torn down.
  sys.reset();
  std::fflush(stdout);
  return status;
}
