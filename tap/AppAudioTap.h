// tiralo-app-audio-tap: the command line, the choice of runner, the fallback to the
// screen-capture stream, and the stop sequence.
#pragma once
#include "tap/TapPlatform.h"

namespace tiralo::tap {

// Blocks SIGINT and SIGTERM in the calling thread and in every thread it starts later, so
// that they are taken by the main thread's wait and never interrupt anything. Call first
// thing in main, before any platform object starts a thread.
void blockStopSignals();

// Runs the program; returns only for list and usage (the exit status). Capture modes end
// the process themselves.
int tiralo_app_audio_tap_main(int argc, char** argv, TapPlatform& platform);

}  // namespace tiralo::tap
