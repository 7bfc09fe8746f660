// A private desktop for tests of programs that see both the X11 desktop and PipeWire: an
// Xvfb (DISPLAY) and a PipeWire session (with a default sink, as a desktop has) in this
// process's environment, and test "applications": x11-test-app child processes with the
// window and PipeWire tones a test chooses. A window manager is played by the apps
// themselves (x11-test-app --client-list-root); without one the stacking order counts.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/PwTestSupport.h"
#include "tests/support/XvfbSession.h"

namespace tiralo::testing {

class TestDesktop {
 public:
  struct Options {
    bool x11 = true;            // false: PipeWire only (no DISPLAY)
    unsigned sinkChannels = 2;  // the default sink's channels (FL FR, else AUX0..)
  };
  TestDesktop() : TestDesktop(Options{}) {}
  explicit TestDesktop(const Options& options);

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  PwSession& pw() { return *pw_; }
  XvfbSession* x() { return x_.get(); }

  // Starts x11-test-app with args and waits for its READY (window mapped, tones playing).
  // Null (and an error() explaining why) when it does not come up.
  std::unique_ptr<ChildProcess> startApp(const std::vector<std::string>& args);
  // The same inside a PID namespace of its own (unshare), as Flatpak runs applications: the
  // application sees itself as PID 1 and says so in _NET_WM_PID and to PipeWire.
  // sandboxedPid() gives its PID as this system sees it.
  std::unique_ptr<ChildProcess> startSandboxedApp(const std::vector<std::string>& args);
  static pid_t sandboxedPid(const ChildProcess& launcher);

 private:
  std::unique_ptr<ChildProcess> launch(const std::string& path,
                                       const std::vector<std::string>& args);
  std::unique_ptr<XvfbSession> x_;
  std::unique_ptr<PwSession> pw_;
  std::string error_;
};

}  // namespace tiralo::testing
