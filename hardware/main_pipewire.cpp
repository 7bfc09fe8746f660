// tiralo-hardware-input on a PipeWire session. Without a reachable PipeWire the device
// list cannot be read: one diagnostics line gives the connection's error, then the program
// answers as on any machine whose device list is unreadable: "No valid audio device found
// for capture." and exit status 1.
#include <cstdio>
#include <string>

#include "common/StatusLine.h"
#include "common/StdFds.h"
#include "hardware/HardwareInput.h"
#include "platform/audio/UnavailableAudioSystem.h"
#include "platform/audio/pipewire/PipeWireAudioSystem.h"

int main(int argc, char** argv) {
  tiralo_reserve_std_fds();
  std::string error;
  auto sys = tiralo::audio::pipewire_audio_system_connect(error);
  if (!sys) {
    // Say why before the usual failure line; the host shows the reason to the user.
    tiralo::status_line(stderr, "[CoreAudioCapture] %s.\n", error.c_str());
    tiralo::audio::UnavailableAudioSystem none;
    return tiralo::tiralo_hardware_input_main(argc, argv, none);
  }
  const int status = tiralo::tiralo_hardware_input_main(argc, argv, *sys);
  sys.reset();
  return status;
}
