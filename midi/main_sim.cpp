// Stand-in build of tiralo-midi-ports: the same program on the scripted MIDI service, whose
// world comes from the scenario file named by TIRALO_SIM_SCENARIO.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/StdFds.h"
#include "midi/MidiPorts.h"
#include "platform/midi/sim/SimMidiService.h"

int main() {
  tiralo_reserve_std_fds();
  const char* path = std::getenv("TIRALO_SIM_SCENARIO");
  if (!path || !*path) {
    std::fprintf(stderr,
                 "[MIDI] TIRALO_SIM_SCENARIO is not set: the stand-in build needs a "
                 "scenario file.\n");
    return 1;
  }
  std::string error;
  auto service = tiralo::midi::sim_midi_service_from_file(path, error);
  if (!service) {
    std::fprintf(stderr, "[MIDI] Cannot load the stand-in scenario: %s\n", error.c_str());
    return 1;
  }
  return tiralo::tl_midi_run(STDIN_FILENO, service.get(), stdout, stderr);
}
