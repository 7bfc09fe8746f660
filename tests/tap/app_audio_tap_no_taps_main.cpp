// tiralo-app-audio-tap as a machine without process taps runs it (a PipeWire too old for
// them): the running applications from X11, and application capture always through the
// screen-capture fallback on PipeWire. For tests of the fallback path from outside.
#include "common/StdFds.h"
#include "platform/audio/unavailable/NoProcessTaps.h"
#include "platform/capture/pipewire/PipeWireShareableContent.h"
#include "platform/system/posix/PosixProcessTable.h"
#include "platform/workspace/x11/X11Workspace.h"
#include "tap/AppAudioTap.h"

int main(int argc, char** argv) {
  tiralo_reserve_std_fds();
  tiralo::tap::blockStopSignals();
  tiralo::audio::NoProcessTaps audio;
  tiralo::workspace::X11Workspace workspace;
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
