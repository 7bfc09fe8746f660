// The running applications as the X11 desktop shows them: the window manager's client list
// (else the stacking order of top-level windows), one entry per process.
#pragma once
#include <memory>
#include <string>
#include <vector>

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

// One screen of the X display, in pixels.
struct X11Screen {
  uint32_t number = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};
// The screens of the display (empty for $DISPLAY); none when it cannot be opened.
std::vector<X11Screen> x11Screens(const std::string& display = {});

// The desktop entry ID (file name without ".desktop") of an application, found by its
// WM_CLASS class or instance in the XDG application directories; empty when none.
std::string desktopEntryIdFor(const std::string& wmClass, const std::string& wmInstance);

// The Flatpak application ID of a sandboxed process: the [Application] name of the
// .flatpak-info the sandbox holds, else the app-flatpak-<ID>-<n>.scope of its cgroup; empty
// for a process outside Flatpak. procRoot: where /proc is (tests give a made-up one).
std::string flatpakAppIdFor(int32_t pid, const std::string& procRoot = "/proc");

// Scales straight RGBA to size x size with an area-averaging filter (alpha-weighted, so
// transparent pixels do not darken edges).
IconImage scaleIcon(const uint32_t* argb, uint32_t width, uint32_t height, uint32_t size);

}  // namespace tiralo::workspace
