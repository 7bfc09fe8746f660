// Test support for real-PipeWire tests: a private session (scripts/pw-session) whose
// environment is put into this process, and virtual nodes from tone-source as child
// processes. Everything is stopped by the destructors.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace tiralo::testing {

// Starts a private PipeWire + WirePlumber session in a fresh temporary directory and
// points this process (XDG_RUNTIME_DIR, PIPEWIRE_RUNTIME_DIR) at it.
class PwSession {
 public:
  using Env = std::vector<std::pair<std::string, std::string>>;
  PwSession() : PwSession(Env{}) {}
  // daemonEnv: NAME, value pairs set in this process (so the session's daemons get them)
  // for as long as the session runs.
  explicit PwSession(const Env& daemonEnv);
  ~PwSession();
  PwSession(const PwSession&) = delete;
  PwSession& operator=(const PwSession&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& dir() const { return dir_; }
  // Runs a shell command inside the session; returns its exit status and stdout.
  int run(const std::string& command, std::string* out = nullptr) const;
  // Stops the daemons now (a server that goes away under its clients); the environment
  // stays pointed at the session's directory, where nothing answers any more.
  void stopDaemons();

 private:
  std::string dir_;
  std::string error_;
  Env env_;
  bool ok_ = false;
};

struct ToneSpec {
  std::string name;
  std::string description;
  unsigned channels = 2;
  std::vector<std::string> tones;  // "CH:FREQ:AMP"
  std::vector<std::string> extra;  // further arguments, e.g. "--sink", "--click", "0.5"
};

// A tone-source child process; its node exists from ready() on and goes with stop().
class ToneNode {
 public:
  explicit ToneNode(const ToneSpec& node);
  ~ToneNode();
  ToneNode(const ToneNode&) = delete;
  ToneNode& operator=(const ToneNode&) = delete;

  bool ready() const { return nodeId_ != 0; }
  unsigned nodeId() const { return nodeId_; }
  pid_t pid() const { return pid_; }
  // Lines the tone source printed after READY (RATE, CLICK), read so far.
  std::vector<std::string> lines(std::chrono::milliseconds wait = std::chrono::milliseconds(0));
  void stop();

 private:
  bool readLine(std::string& line, std::chrono::milliseconds timeout);
  pid_t pid_ = -1;
  int out_ = -1;
  unsigned nodeId_ = 0;
  std::string buffer_;
  std::vector<std::string> lines_;
};

// Polls pred every 10 ms until it holds or the timeout passes.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// Estimated frequency (positive zero crossings per second) and level of one channel.
struct ToneStats {
  double frequency = 0;
  double peak = 0;
  double rms = 0;
};
ToneStats analyse_channel(const std::vector<float>& interleaved, unsigned channels,
                          unsigned channel, double rate);

}  // namespace tiralo::testing
