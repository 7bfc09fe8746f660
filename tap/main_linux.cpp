// tiralo-app-audio-tap on Linux: process taps on PipeWire, the running applications from
// the X11 desktop, the process table from /bin/ps, and the screen-capture audio fallback on
// PipeWire (a capture stream linked to the application's own output streams).
#include "common/StdFds.h"
#include "platform/audio/pipewire/PipeWireTapSystem.h"
#include "platform/capture/pipewire/PipeWireShareableContent.h"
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
  // The fallback's displays are the X screens.
  tiralo::capture::PipeWireShareableContent capture(workspace, [] {
    std::vector<tiralo::capture::ShareableDisplay> out;
    for (const auto& s : tiralo::workspace::x11Screens())
      out.push_back({s.number, s.width, s.height});
    return out;
  });
  tiralo::system::PosixProcessTable table;
  tiralo::tap::TapPlatform platform{audio, workspace, capture, table};
  return tiralo::tap::tiralo_app_audio_tap_main(argc, argv, platform);
}
