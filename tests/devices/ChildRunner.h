// Runs a program, or a function in a forked child, as the host application runs ratectl:
// standard output and standard error on their own pipes, read to the byte, with signals and
// the exit status seen from outside. A thin layer over the shared ChildProcess.
#pragma once
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace tiralo::test {

struct ChildResult {
  std::string out;
  std::string err;
  int exitCode = -1;   // -1 when ended by a signal or still running at the deadline
  int termSignal = 0;  // the signal that ended it, else 0
  bool timedOut = false;
};

class Child {
 public:
  using Env = std::vector<std::pair<std::string, std::string>>;

  // Starts argv[0] with the extra environment; an empty value removes the variable.
  // ignoreSigpipe hands the program SIGPIPE ignored, as some parents do.
  Child(const std::vector<std::string>& argv, const Env& env, bool ignoreSigpipe = false) {
    testing::ChildProcess::Options o;
    for (const auto& [k, v] : env) {
      if (v.empty()) {
        o.unset.push_back(k);
      } else {
        o.env.push_back(k + "=" + v);
      }
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    start(
        [&] {
          if (ignoreSigpipe) ::signal(SIGPIPE, SIG_IGN);
          execv(args[0], args.data());
        },
        o);
  }

  // Runs fn in a forked child; its return value is the exit status.
  explicit Child(const std::function<int()>& fn) {
    start([&] { _exit(fn()); }, {});
  }

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return proc_.pid(); }

  // Next whole line of standard output (without its line feed). False at end of output or
  // when no line came within timeoutMs.
  bool readLine(std::string& line, int timeoutMs) {
    size_t nl = std::string::npos;
    proc_.waitForStdout(
        [&](const std::vector<uint8_t>& out) {
          const auto it = std::find(out.begin() + long(consumed_), out.end(), '\n');
          nl = it == out.end() ? std::string::npos : size_t(it - out.begin());
          return nl != std::string::npos;
        },
        std::chrono::milliseconds(timeoutMs));
    if (nl == std::string::npos) return false;
    const std::vector<uint8_t> out = proc_.stdoutBytes();
    line.assign(out.begin() + long(consumed_), out.begin() + long(nl));
    consumed_ = nl + 1;
    return true;
  }

  // Stops reading standard output: the child's next write meets a closed reader.
  void closeOutput() { proc_.closeStdout(); }

  void signal(int sig) { proc_.signal(sig); }

  // Reaps the child and takes in both streams to their end; SIGKILL after timeoutMs.
  ChildResult finish(int timeoutMs = 10000) {
    ChildResult r;
    const auto e = proc_.waitExit(std::chrono::milliseconds(timeoutMs));
    r.timedOut = !e.exited;
    if (WIFEXITED(e.status)) r.exitCode = WEXITSTATUS(e.status);
    if (WIFSIGNALED(e.status)) r.termSignal = WTERMSIG(e.status);
    const std::vector<uint8_t> out = proc_.stdoutBytes();
    r.out.assign(out.begin(), out.end());
    r.err = proc_.stderrText();
    return r;
  }

  // Standard output not yet returned by readLine.
  std::string unreadOutput() {
    const std::vector<uint8_t> out = proc_.stdoutBytes();
    return std::string(out.begin() + long(consumed_), out.end());
  }

 private:
  void start(const std::function<void()>& inChild, const testing::ChildProcess::Options& o) {
    if (!proc_.startForked(inChild, o)) std::abort();
  }

  testing::ChildProcess proc_;
  size_t consumed_ = 0;
};

inline ChildResult run_child(const std::vector<std::string>& argv, const Child::Env& env,
                             int timeoutMs = 10000) {
  Child c(argv, env);
  return c.finish(timeoutMs);
}

}  // namespace tiralo::test
