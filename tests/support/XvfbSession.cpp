#include "tests/support/XvfbSession.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>

namespace tiralo::testing {

XvfbSession::XvfbSession() {
  if (const char* d = std::getenv("DISPLAY")) previousDisplay_ = d;
  ChildProcess::Options options;
  // -displayfd: the server chooses an unused display and writes its number to stdout once
  // it accepts clients, so parallel tests never race for a number.
  if (!server_.start("/usr/bin/Xvfb",
                     {"-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp"},
                     options)) {
    error_ = "Xvfb could not be started (is the xvfb package installed?)";
    return;
  }
  std::string number;
  const bool reported = server_.waitForStdout(
      [](const std::vector<uint8_t>& out) {
        return std::find(out.begin(), out.end(), '\n') != out.end();
      },
      std::chrono::seconds(15));
  if (reported) {
    for (uint8_t c : server_.stdoutBytes())
      if (c >= '0' && c <= '9') number += char(c);
  }
  if (number.empty()) {
    error_ = "Xvfb did not report a display: " + server_.stderrText();
    return;
  }
  display_ = ":" + number;
  setenv("DISPLAY", display_.c_str(), 1);
  ok_ = true;
}

XvfbSession::~XvfbSession() {
  if (previousDisplay_) {
    setenv("DISPLAY", previousDisplay_->c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
  if (server_.running()) {
    server_.signal(SIGTERM);
    server_.waitExit(std::chrono::seconds(5));
  }
}

}  // namespace tiralo::testing
