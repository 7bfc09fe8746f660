// tiralo-midi-ports: no arguments; commands arrive on standard input, events leave on
// standard output. Sources are MIDI output ports of the PipeWire client "Tiralo".
#include <unistd.h>

#include "common/StdFds.h"
#include "midi/MidiPorts.h"
#include "platform/midi/pipewire/PipeWireMidiService.h"

int main() {
  tiralo_reserve_std_fds();
  auto service = tiralo::midi::pipewire_midi_service();
  return tiralo::tl_midi_run(STDIN_FILENO, service.get(), stdout, stderr);
}
