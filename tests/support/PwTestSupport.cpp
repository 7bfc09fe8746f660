/*
 * Manages a private PipeWire session through the scripts/pw-session shell script, runs tone-source
 * child processes, and provides small test helpers. PwSession sets the daemon variables, makes a
 * temporary directory, starts the session there and only then points this process's runtime
 * directories at it. Its destructor stops the session, optionally copies the logs, removes the
 * directory and unsets the variables. ToneNode forks tone-source with stdout on a pipe and blocks
 * up to ten seconds for a READY line carrying the node id; later lines are read through the same
 * buffer. analyse_channel estimates a channel's frequency from its upward zero crossings.
 */
#include "tests/support/PwTestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace tiralo::testing {
namespace {

// Each embedded quote closes the quoted run, adds an escaped quote and reopens it, so it's becomes
// 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// Runs the command through popen's shell and drains its stdout to EOF, discarding it when out is
// null. Returns the exit code, or -1 when popen fails or the command did not exit normally.
int run_capture(const std::string& command, std::string* out) {
  FILE* p = popen(command.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
    if (out) out->append(buf, n);
  const int st = pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

PwSession::PwSession(const Env& daemonEnv) : env_(daemonEnv) {
  // Set before the script runs, because the daemons it starts inherit this process's environment.
  for (const auto& [name, value] : env_) setenv(name.c_str(), value.c_str(), 1);
  char tmpl[] = "/tmp/tiralo-pwtest.XXXXXX";
  // When mkdtemp fails, dir_ stays empty, so the destructor has nothing to stop or remove.
  if (!mkdtemp(tmpl)) {
    error_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  std::string out;
  const std::string script = std::string(TIRALO_SOURCE_DIR) + "/scripts/pw-session";
  // The session goes with this process even if it dies without running the destructor.
  const int st =
      run_capture("TIRALO_PW_SESSION_OWNER=" + std::to_string(getpid()) + " " +
                      shell_quote(script) + " start " + shell_quote(dir_) + " </dev/null 2>&1",
                  &out);
  // With 2>&1, out holds the script's error messages as well. dir_ is already set, so the
  // destructor still stops the session and removes the directory.
  if (st != 0) {
    error_ = "scripts/pw-session start failed (" + std::to_string(st) + "): " + out;
    return;
  }
  // Changed only after the start succeeded. Clients of this process then look for the daemons in
  // the new directory rather than at an inherited PIPEWIRE_REMOTE.
  setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  setenv("PIPEWIRE_RUNTIME_DIR", dir_.c_str(), 1);
  unsetenv("PIPEWIRE_REMOTE");
  ok_ = true;
}

PwSession::~PwSession() {
  if (!dir_.empty()) {
    const std::string script = std::string(TIRALO_SOURCE_DIR) + "/scripts/pw-session";
    run_capture(shell_quote(script) + " stop " + shell_quote(dir_) + " </dev/null >/dev/null 2>&1",
                nullptr);
    // TIRALO_PW_KEEP_LOGS=DIR keeps the daemons' logs of every session for a look afterwards.
    if (const char* keep = getenv("TIRALO_PW_KEEP_LOGS"); keep && *keep) {
      // The destination is the keep directory plus the session directory's last path component.
      // For example, /tmp/tiralo-pwtest.ab12cd with TIRALO_PW_KEEP_LOGS=/logs goes to
      // /logs/tiralo-pwtest.ab12cd.
      const std::string to = std::string(keep) + "/" + dir_.substr(dir_.rfind('/') + 1);
      run_capture("mkdir -p " + shell_quote(to) + " && cp " + shell_quote(dir_) + "/*.log " +
                      shell_quote(to) + "/ 2>/dev/null",
                  nullptr);
    }
    // Removal comes after the log copy, so the copy can still find the files.
    run_capture("rm -rf " + shell_quote(dir_), nullptr);
  }
  // Only the daemonEnv names are removed; XDG_RUNTIME_DIR and PIPEWIRE_RUNTIME_DIR keep the values
  // the constructor set.
  for (const auto& e : env_) unsetenv(e.first.c_str());
}

// The directory and environment are kept, so the destructor later stops the session again and
// removes them.
void PwSession::stopDaemons() {
  if (dir_.empty()) return;
  const std::string script = std::string(TIRALO_SOURCE_DIR) + "/scripts/pw-session";
  run_capture(shell_quote(script) + " stop " + shell_quote(dir_) + " </dev/null >/dev/null 2>&1",
              nullptr);
}

// The runtime directories are passed on the command line. The command is quoted as one sh -c
// argument, and its stderr is not redirected.
int PwSession::run(const std::string& command, std::string* out) const {
  return run_capture("XDG_RUNTIME_DIR=" + shell_quote(dir_) + " PIPEWIRE_RUNTIME_DIR=" +
                         shell_quote(dir_) + " sh -c " + shell_quote(command) + " </dev/null",
                     out);
}

ToneNode::ToneNode(const ToneSpec& node) {
  std::vector<std::string> args = {TIRALO_TONE_SOURCE, "--name", node.name, "--channels",
                                   std::to_string(node.channels)};
  if (!node.description.empty()) {
    args.push_back("--description");
    args.push_back(node.description);
  }
  for (const std::string& t : node.tones) {
    args.push_back("--tone");
    args.push_back(t);
  }
  for (const std::string& e : node.extra) args.push_back(e);
  int fds[2];
  // If pipe2 fails, pid_ stays -1 and ready() is false. dup2 below gives the child a copy of the
  // write end on fd 1 without close-on-exec.
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    // The node goes with the test process, even when that dies without cleaning up.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A parent that exited before prctl took effect has left this child reparented, seen here as
    // PID 1.
    if (getppid() == 1) _exit(1);
    dup2(fds[1], 1);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The parent drops its write end, so readLine sees EOF once the child has exited.
  close(fds[1]);
  out_ = fds[0];
  // After a failed fork, out_ is still kept so that the destructor closes it.
  if (pid_ < 0) return;
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // Each 200 ms without a line also checks whether the child has ended, so an early exit stops
    // the wait instead of lasting the full ten seconds.
    if (!readLine(line, std::chrono::milliseconds(200))) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      continue;
    }
    unsigned id = 0;
    // Lines before READY are dropped. An id of 0 would leave ready() false.
    if (std::sscanf(line.c_str(), "READY %u", &id) == 1) {
      nodeId_ = id;
      return;
    }
  }
}

ToneNode::~ToneNode() {
  stop();
  if (out_ >= 0) close(out_);
}

void ToneNode::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // 300 checks 10 ms apart give SIGTERM about three seconds before SIGKILL.
  for (int i = 0; i < 300; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// A complete buffered line is returned first. Otherwise it polls for the remaining time and
// appends up to 512 bytes, keeping any partial line in buffer_. It returns false on timeout, EOF,
// a read error or a closed descriptor.
bool ToneNode::readLine(std::string& line, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0 || out_ < 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, int(left.count())) <= 0) return false;
    char buf[512];
    const ssize_t n = read(out_, buf, sizeof(buf));
    if (n <= 0) return false;
    buffer_.append(buf, size_t(n));
  }
}

// Every call returns all lines gathered so far. wait applies per line, so reading stops at the
// first gap longer than wait; with 0 it takes only data already available.
std::vector<std::string> ToneNode::lines(std::chrono::milliseconds wait) {
  std::string line;
  while (readLine(line, wait)) lines_.push_back(line);
  return lines_;
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // pred is checked before the deadline, so a zero timeout still evaluates it once.
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

ToneStats analyse_channel(const std::vector<float>& interleaved, unsigned channels,
                          unsigned channel, double rate) {
  ToneStats s;
  const size_t frames = channels ? interleaved.size() / channels : 0;
  // Zero channels, fewer than two frames or a non-positive rate leave every statistic at 0.
  if (frames < 2 || rate <= 0) return s;
  size_t crossings = 0, first = 0, last = 0;
  double sum = 0;
  for (size_t f = 0; f < frames; ++f) {
    const float v = interleaved[f * channels + channel];
    s.peak = std::max(s.peak, double(std::fabs(v)));
    sum += double(v) * v;
    if (f > 0 && interleaved[(f - 1) * channels + channel] < 0 && v >= 0) {
      if (!crossings) first = f;
      last = f;
      ++crossings;
    }
  }
  s.rms = std::sqrt(sum / double(frames));
  // Whole periods between the first and last upward crossing.
  if (crossings >= 2) s.frequency = double(crossings - 1) * rate / double(last - first);
  return s;
}

}  // namespace tiralo::testing
