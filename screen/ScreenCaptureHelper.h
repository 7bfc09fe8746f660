// tiralo-screen-capture: the list mode and the capture of one display, on any capture platform.
#pragma once
#include <functional>
#include <memory>

#include "platform/capture/ScreenCapture.h"
#include "screen/CaptureStreamHandler.h"
#include "screen/ScreenOptions.h"

namespace tiralo::screen {

// Writes the list mode's JSON line; the status to exit with.
int listDisplays(screencap::ScreenCaptureSystem& system);

// The capture as far as a running stream: every failure writes its line and returns the status
// to exit with; on success returns -1 with the stream and its handler stored in the globals
// below, and the READY line written. exitProcess is how the handler ends the process.
int captureDisplay(screencap::ScreenCaptureSystem& system, const CaptureOptions& options,
                   CaptureStreamHandler::ExitFn exitProcess);

// Keep the running stream and its handler alive for the life of the process.
extern std::unique_ptr<CaptureStreamHandler> globalStreamHandler;
extern std::unique_ptr<screencap::ScreenStream> globalActiveStream;

// The whole program: mode, output, and (capture) running until an exit ends the process.
int tiralo_screen_capture_main(int argc, char** argv, screencap::ScreenCaptureSystem& system);

}  // namespace tiralo::screen
