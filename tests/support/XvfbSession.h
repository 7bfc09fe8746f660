// Test support for real-X11 tests: a private Xvfb on a free display number (chosen by the
// server itself through -displayfd), with DISPLAY put into this process while it runs.
// Stopped by the destructor, or by kill() to play a server that dies under a client.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace tiralo::testing {

class XvfbSession {
 public:
  struct Options {
    int width = 1280;
    int height = 720;
    int depth = 24;
    // Further server arguments, e.g. {"+extension", "RANDR"}.
    std::vector<std::string> extra;
    // Put DISPLAY into this process's environment (and restore it afterwards).
    bool setDisplayEnv = true;
  };
  XvfbSession() : XvfbSession(Options{}) {}
  explicit XvfbSession(const Options& options);
  ~XvfbSession();
  XvfbSession(const XvfbSession&) = delete;
  XvfbSession& operator=(const XvfbSession&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  // ":N"
  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }
  // Runs a shell command with DISPLAY set to this server; returns its exit status and stdout.
  int run(const std::string& command, std::string* out = nullptr) const;
  // Ends the server with SIGKILL at once (a server that dies), and reaps it.
  void kill();

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::string error_;
  std::string savedDisplay_;
  bool hadDisplay_ = false;
  bool setEnv_ = false;
  bool ok_ = false;
};

}  // namespace tiralo::testing
