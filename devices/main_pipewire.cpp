// ratectl on a PipeWire session. Without a reachable PipeWire every job takes its
// "cannot read" path: devices prints [] and exits 1, changes exit 1. The watch waits for
// PipeWire instead, and reconnects whenever it goes.
#include <cstdio>
#include <string>

#include "common/StdFds.h"
#include "devices/Ratectl.h"
#include "platform/audio/UnavailableAudioSystem.h"
#include "platform/audio/pipewire/PipeWireAudioSystem.h"

int main(int argc, char** argv) {
  tiralo_reserve_std_fds();
  // Usage needs no audio system; do not wait for a daemon to print it.
  if (argc < 2) {
    tiralo::audio::UnavailableAudioSystem none;
    return tiralo::ratectl_main(argc, argv, none);
  }
  std::string error;
  // The watch outlives the daemon: it waits for one to come (back) and says so on stderr.
  const bool watch = std::string(argv[1]) == "watch";
  auto sys = watch ? tiralo::audio::pipewire_audio_system_keep_connecting(error)
                   : tiralo::audio::pipewire_audio_system_connect(error);
  if (!sys) {
    tiralo::audio::UnavailableAudioSystem none;
    return tiralo::ratectl_main(argc, argv, none);
  }
  int status = tiralo::ratectl_main(argc, argv, *sys);
  // The notification thread ends with the audio system, before stdio is torn down.
  sys.reset();
  std::fflush(stdout);
  return status;
}
