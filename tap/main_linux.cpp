// tiralo-app-audio-tap on Linux: process taps on PipeWire, the running applications from
// the X11 desktop and the process table from /bin/ps. The screen-capture audio fallback has
// no Linux backend yet; its service reports that.
#include "common/StdFds.h"
#include "platform/audio/pipewire/PipeWireTapSystem.h"
#include "platform/capture/unavailable/NoShareableContent.h"
#include "platform/system/posix/PosixProcessTable.h"
#include "platform/workspace/x11/X11Workspace.h"
#include "tap/AppAudioTap.h"

int main(int argc, char** argv) {
  tiralo_reserve_std_fds();
  // Before any service starts a thread, so that every thread inherits the mask.
  tiralo::tap::blockStopSignals();
  tiralo::audio::pw::PipeWireTapSystem audio;
  // Without a PipeWire server the taps report themselves unsupported; the list still works.
  std::string error;
  (void)audio.connect(error);
  tiralo::workspace::X11Workspace workspace;
  tiralo::capture::NoShareableContent capture;
  tiralo::system::PosixProcessTable table;
  tiralo::tap::TapPlatform platform{audio, workspace, capture, table};
  return tiralo::tap::tiralo_app_audio_tap_main(argc, argv, platform);
}
