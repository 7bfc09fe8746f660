// tiralo-hardware-input on a PipeWire session. Without a reachable PipeWire the device
// list cannot be read, which the program answers as it does on any machine whose device
// list is unreadable: "No valid audio device found for capture." and exit status 1.
#include <cstdio>
#include <string>

#include "common/StdFds.h"
#include "devices/UnavailableAudio.h"
#include "hardware/HardwareInput.h"
#include "platform/audio/pipewire/PipeWireAudioSystem.h"

int main(int argc, char** argv) {
  tiralo_reserve_std_fds();
  std::string error;
  auto sys = tiralo::audio::pipewire_audio_system_connect(error);
  if (!sys) {
    tiralo::UnavailableAudioSystem none;
    return tiralo::tiralo_hardware_input_main(argc, argv, none);
  }
  const int status = tiralo::tiralo_hardware_input_main(argc, argv, *sys);
  sys.reset();
  return status;
}
