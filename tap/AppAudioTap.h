// tiralo-app-audio-tap: the command line, the choice of runner, the fallback to the
// screen-capture stream, and the stop sequence.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tap/TapPlatform.h"

namespace tiralo::tap {

// Blocks SIGINT and SIGTERM in the calling thread and in every thread it starts later, so
// that they are taken by the main thread's wait and never interrupt anything. Call first
// thing in main, before any platform object starts a thread.
void blockStopSignals();

// What a command line asks for, decided before anything starts (args[0] is the program).
struct TapCommand {
  enum class Kind { List, Usage, CaptureApp, CaptureDevice, CaptureGlobal, Idle };
  Kind kind = Kind::Usage;
  int32_t pid = 0;                // CaptureApp
  bool announceFallback = false;  // CaptureApp: the mode word was "app"
  std::string deviceUID;          // CaptureDevice, as given
  std::string channelRoute;       // CaptureDevice, "1-2" when absent
};
TapCommand parseTapCommandLine(const std::vector<std::string>& args);

// Runs the program; returns only for list and usage (the exit status). Capture modes end
// the process themselves.
int tiralo_app_audio_tap_main(int argc, char** argv, TapPlatform& platform);

}  // namespace tiralo::tap
