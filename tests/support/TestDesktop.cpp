/*
 * Builds the test desktop step by step: an optional Xvfb, a PipeWire session, a null audio sink
 * created with pw-cli, then a wait until WirePlumber names that sink the default. The first
 * failing step sets error_ and ends construction, so later members stay null. Applications run as
 * ChildProcess instances and count as up once they have written six bytes to stdout.
 */
#include "tests/support/TestDesktop.h"

#include <chrono>
#include <fstream>

namespace tiralo::testing {

TestDesktop::TestDesktop(const Options& options) {
  // When x11 is false, x_ stays null and x() returns null.
  if (options.x11) {
    x_ = std::make_unique<XvfbSession>();
    if (!x_->ok()) {
      error_ = "Xvfb: " + x_->error();
      return;
    }
  }
  pw_ = std::make_unique<PwSession>();
  if (!pw_->ok()) {
    error_ = "PipeWire: " + pw_->error();
    return;
  }
  std::string positions;
  for (unsigned c = 0; c < options.sinkChannels; ++c) {
    if (!positions.empty()) positions += ' ';
    // Two channels give "FL FR"; three give "AUX0 AUX1 AUX2".
    positions += options.sinkChannels == 2 ? (c == 0 ? "FL" : "FR") : "AUX" + std::to_string(c);
  }
  const std::string create =
      "pw-cli create-node adapter '{ factory.name=support.null-audio-sink "
      "node.name=test-desktop-sink media.class=Audio/Sink object.linger=true "
      "audio.position=[" +
      positions + "] }' >/dev/null";
  // A failing pw-cli and a failed popen (-1) are both non-zero.
  if (pw_->run(create) != 0) {
    error_ = "the desktop's sink could not be created";
    return;
  }
  // Applications started from now on are linked to it: it is the default once WirePlumber
  // has said so.
  const bool isDefault = wait_until(
      [&] {
        std::string out;
        // The metadata is queried again on each poll until the sink's name shows up in it.
        pw_->run("pw-metadata 0 default.audio.sink 2>/dev/null", &out);
        return out.find("test-desktop-sink") != std::string::npos;
      },
      std::chrono::seconds(10));
  if (!isDefault) error_ = "the desktop's sink did not become the default";
}

std::unique_ptr<ChildProcess> TestDesktop::startApp(const std::vector<std::string>& args) {
  return launch(TIRALO_X11_TEST_APP, args);
}

std::unique_ptr<ChildProcess> TestDesktop::startSandboxedApp(const std::vector<std::string>& args) {
  // A user namespace too, so that this works without privileges; root maps to this user.
  std::vector<std::string> all = {"-Urpf", "--kill-child", "--mount-proc", TIRALO_X11_TEST_APP};
  all.insert(all.end(), args.begin(), args.end());
  return launch("/usr/bin/unshare", all);
}

pid_t TestDesktop::sandboxedPid(const ChildProcess& launcher) {
  // The launcher is unshare itself. This Linux file lists its direct children, and the first PID
  // read is the application; the result is 0 when the file cannot be read.
  const std::string path = "/proc/" + std::to_string(launcher.pid()) + "/task/" +
                           std::to_string(launcher.pid()) + "/children";
  std::ifstream in(path);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

std::unique_ptr<ChildProcess> TestDesktop::launch(const std::string& path,
                                                  const std::vector<std::string>& args) {
  auto app = std::make_unique<ChildProcess>(path, args);
  // Only the byte count is checked: six bytes are as many as READY plus its newline.
  const bool ready = app->waitForStdout(
      [](const std::vector<uint8_t>& out) { return out.size() >= 6; }, std::chrono::seconds(10));
  if (!ready) {
    // error_ is overwritten here, making ok() false for the whole desktop. The child process is
    // destroyed with app.
    error_ = "x11-test-app did not come up: " + app->stderrText();
    return nullptr;
  }
  return app;
}

}  // namespace tiralo::testing
