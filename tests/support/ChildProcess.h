// Runs a program as the host application runs it: a child process with standard input from
// /dev/null (or a pipe the test writes), standard output and standard error on pipes drained
// by a background thread, stderr lines time-stamped on arrival, signals and the exit status
// seen from outside. No PipeWire here, so any test can link it.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tiralo::testing {

class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;
  struct Line {
    std::string text;  // without the newline
    Clock::time_point at;
  };
  struct Exit {
    bool exited = false;  // false: still running at the timeout, then killed
    bool signaled = false;
    int code = -1;    // exit status, or the signal number
    int status = -1;  // the raw waitpid status (also after the kill at the timeout)
    Clock::time_point at;
  };
  struct Options {
    std::vector<std::string> env;    // NAME=value entries set for the child
    std::vector<std::string> unset;  // names removed from the inherited environment
    // Default dispositions and no blocked signals, as under the host application; false
    // keeps what this process has (e.g. SIGPIPE ignored).
    bool defaultSignals = true;
    // Standard input a pipe written through stdinFd(), instead of /dev/null.
    bool stdinPipe = false;
    // Standard output and error on pipes read here; false leaves them shared with the test.
    bool captureOutput = true;
    // When set, each stdout chunk goes here (on the reader thread, with its arrival time)
    // instead of being kept.
    std::function<void(const uint8_t*, size_t, Clock::time_point)> onStdout;
  };

  ChildProcess();
  // Starts path at once; env: NAME=value entries set for the child; unset: names removed.
  ChildProcess(const std::string& path, const std::vector<std::string>& args,
               const std::vector<std::string>& env = {},
               const std::vector<std::string>& unset = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // For a default-constructed instance; false when the program could not be started.
  bool start(const std::string& path, const std::vector<std::string>& args, const Options& options);

  // Forks and runs inChild in the child (which should exec or _exit) with the pipes, signal
  // dispositions and environment of options in place: for code that must run in-process.
  bool startForked(const std::function<void()>& inChild, const Options& options);

  bool started() const { return pid_ > 0; }
  // Started and not yet reaped.
  bool running() const { return pid_ > 0 && !reaped_; }
  pid_t pid() const { return pid_; }
  void signal(int signo);

  // The first stderr line starting with prefix, if it comes within the timeout.
  std::optional<Line> waitForLine(const std::string& prefix,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool waitForLine(const std::string& prefix, Line& out,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until done(stdout so far) holds; false when it does not by the timeout or the end
  // of stdout. done runs with the output locked.
  bool waitForStdout(const std::function<bool(const std::vector<uint8_t>&)>& done,
                     std::chrono::milliseconds timeout);
  // Whether text shows up anywhere on stderr within the timeout.
  bool waitForText(const std::string& text, std::chrono::milliseconds timeout);

  // The host stops reading standard output but keeps the pipe open (a stalled reader).
  void pauseStdout();
  // The host reads standard output again.
  void resumeStdout();
  // The host stops reading: its end of the stdout pipe goes away.
  void closeStdout();
  // The write end of standard input (Options::stdinPipe), -1 once closed.
  int stdinFd() const { return stdinFd_; }
  void closeStdin();

  // Reaps the child, killing it after the timeout, then takes in what it wrote last. Once
  // reaped, the same result again.
  Exit waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reaps the child if it has ended, without waiting; true once reaped.
  bool reap();

  std::string stderrText();
  std::vector<Line> lines();
  std::vector<uint8_t> stdoutBytes();
  size_t stdoutSize();
  // Where each stdout chunk arrived: (offset of its first byte, time).
  std::vector<std::pair<size_t, Clock::time_point>> stdoutArrivals();

 private:
  struct State;
  struct Pipes;
  void adopt(Pipes& p, const Options& options);
  void readMain();
  pid_t pid_ = -1;
  bool reaped_ = false;
  Exit exit_;
  int stdinFd_ = -1;
  std::unique_ptr<State> state_;
};

}  // namespace tiralo::testing
