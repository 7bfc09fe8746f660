// tiralo-screen-capture on X11: the display named by $DISPLAY.
#include "common/StdFds.h"
#include "platform/capture/x11/X11ScreenCapture.h"
#include "screen/ScreenCaptureHelper.h"

int main(int argc, char** argv) {
  tiralo_reserve_std_fds();
  tiralo::screencap::X11ScreenCaptureSystem system;
  return tiralo::screen::tiralo_screen_capture_main(argc, argv, system);
}
