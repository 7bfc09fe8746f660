// The running applications as the X11 desktop shows them: the window manager's client list
// (else the stacking order of top-level windows), one entry per process.
#pragma once
#include <memory>
#include <string>

#include "platform/workspace/Workspace.h"

namespace tiralo::workspace {

class X11Workspace : public Workspace {
 public:
  // display: an X display name; empty for $DISPLAY. Opened per snapshot, so a display that
  // appears or goes away later is followed.
  explicit X11Workspace(std::string display = {});
  std::vector<RunningApplication> runningApplications() override;

 private:
  std::string display_;
};

// The desktop entry ID (file name without ".desktop") of an application, found by its
// WM_CLASS class or instance in the XDG application directories; empty when none.
std::string desktopEntryIdFor(const std::string& wmClass, const std::string& wmInstance);

// Scales straight RGBA to size x size with an area-averaging filter (alpha-weighted, so
// transparent pixels do not darken edges).
IconImage scaleIcon(const uint32_t* argb, uint32_t width, uint32_t height, uint32_t size);

}  // namespace tiralo::workspace
