// tiralo-app-audio-tap on Linux: the running applications from the X11 desktop and the
// process table from /bin/ps. Process taps and the screen-capture audio fallback have no
// Linux backend yet; their services report that, so the capture modes end with the
// unsupported-system lines.
#include "common/StdFds.h"
#include "platform/audio/unavailable/NoProcessTaps.h"
#include "platform/capture/unavailable/NoShareableContent.h"
#include "platform/system/posix/PosixProcessTable.h"
#include "platform/workspace/x11/X11Workspace.h"
#include "tap/AppAudioTap.h"

int main(int argc, char** argv) {
  tiralo_reserve_std_fds();
  // Before any service starts a thread, so that every thread inherits the mask.
  tiralo::tap::blockStopSignals();
  tiralo::audio::NoProcessTaps audio;
  tiralo::workspace::X11Workspace workspace;
  tiralo::capture::NoShareableContent capture;
  tiralo::system::PosixProcessTable table;
  tiralo::tap::TapPlatform platform{audio, workspace, capture, table};
  return tiralo::tap::tiralo_app_audio_tap_main(argc, argv, platform);
}
