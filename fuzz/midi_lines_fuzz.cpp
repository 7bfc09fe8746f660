// tiralo-midi-ports' command lines: the whole program (start-up, line splitting, grammar,
// opens, timed sends, closes, shutdown) on the stand-in MIDI service, the input as its
// standard input.
#include <unistd.h>

#include "fuzz/FuzzSupport.h"
#include "midi/MidiPorts.h"
#include "platform/midi/sim/SimMidiService.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = tiralo::fuzz::inputFd(data, size);
  if (fd < 0) return 0;
  tiralo::midi::SimMidiService service;
  FILE* sink = tiralo::fuzz::devNull();
  if (tiralo::tl_midi_run(fd, &service, sink, sink) != tiralo::kTlMidiExitOk) __builtin_trap();
  close(fd);
  return 0;
}
