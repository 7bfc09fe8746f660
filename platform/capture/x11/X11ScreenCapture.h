// The capture platform on X11. Displays are the RandR monitors of the default screen (the
// primary one is the main display; without RandR monitors, the one screen). Applications are the
// processes that own top-level windows: _NET_WM_PID where a client sets it, else the X-Resource
// extension's client PID; the window's class (WM_CLASS) is the bundle identifier.
//
// A stream redirects the top-level windows (Composite, automatic: the screen stays as it is),
// reads the monitor's area with MIT-SHM and, where an excluded application's window lies, paints
// that area again from the other windows' own pixmaps, bottom to top, so what is behind shows.
// The cursor (XFixes) is drawn in; the picture is scaled and converted to NV12 into preallocated
// planes. Frames come on a steady timer at the configured rate, only when something changed
// (Damage, cursor, stacking) or at least once a second. A lost server connection stops the
// stream with an error.
#pragma once
#include <memory>
#include <string>

#include "platform/capture/ScreenCapture.h"

namespace tiralo::screencap {

class X11ScreenCaptureSystem : public ScreenCaptureSystem {
 public:
  // displayName: as XOpenDisplay takes it (null: $DISPLAY).
  explicit X11ScreenCaptureSystem(const char* displayName = nullptr);
  ~X11ScreenCaptureSystem() override;

  bool content(std::optional<ScreenContent>& out, std::string& error) override;
  uint32_t mainDisplayId() override;
  double mediaTime() override;
  std::unique_ptr<ScreenStream> createStream(const StreamConfig& config, FrameSink& sink,
                                             std::string& error) override;

 private:
  std::string displayName_;
  bool haveMain_ = false;
  uint32_t mainId_ = 0;
};

}  // namespace tiralo::screencap
