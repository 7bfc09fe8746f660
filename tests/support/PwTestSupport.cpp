#include "tests/support/PwTestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace tiralo::testing {
namespace {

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

PwSession::PwSession() {
  char tmpl[] = "/tmp/tiralo-pwtest.XXXXXX";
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
  if (st != 0) {
    error_ = "scripts/pw-session start failed (" + std::to_string(st) + "): " + out;
    return;
  }
  setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  setenv("PIPEWIRE_RUNTIME_DIR", dir_.c_str(), 1);
  unsetenv("PIPEWIRE_REMOTE");
  ok_ = true;
}

PwSession::~PwSession() {
  if (dir_.empty()) return;
  const std::string script = std::string(TIRALO_SOURCE_DIR) + "/scripts/pw-session";
  run_capture(shell_quote(script) + " stop " + shell_quote(dir_) + " </dev/null >/dev/null 2>&1",
              nullptr);
  run_capture("rm -rf " + shell_quote(dir_), nullptr);
}

int PwSession::run(const std::string& command, std::string* out) const {
  return run_capture("XDG_RUNTIME_DIR=" + shell_quote(dir_) + " PIPEWIRE_RUNTIME_DIR=" +
                         shell_quote(dir_) + " sh -c " + shell_quote(command) + " </dev/null",
                     out);
}

ToneNode::ToneNode(const ToneSpec& spec) {
  std::vector<std::string> args = {TIRALO_TONE_SOURCE, "--name", spec.name, "--channels",
                                   std::to_string(spec.channels)};
  if (!spec.description.empty()) {
    args.push_back("--description");
    args.push_back(spec.description);
  }
  for (const std::string& t : spec.tones) {
    args.push_back("--tone");
    args.push_back(t);
  }
  for (const std::string& e : spec.extra) args.push_back(e);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    // The node goes with the test process, even when that dies without cleaning up.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() == 1) _exit(1);
    dup2(fds[1], 1);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  out_ = fds[0];
  if (pid_ < 0) return;
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!readLine(line, std::chrono::milliseconds(200))) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      continue;
    }
    unsigned id = 0;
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

std::vector<std::string> ToneNode::lines(std::chrono::milliseconds wait) {
  std::string line;
  while (readLine(line, wait)) lines_.push_back(line);
  return lines_;
}

struct ChildProgram::State {
  int outFd = -1, errFd = -1;
  std::thread reader;
  std::atomic<bool> stop{false}, closeOut{false};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint8_t> out;
  std::vector<std::pair<size_t, Clock::time_point>> arrivals;
  std::string err, partial;
  std::vector<Line> lines;
  bool outClosed = false, errClosed = false;
};

ChildProgram::ChildProgram(const std::string& path, const std::vector<std::string>& args,
                           const std::vector<std::string>& env,
                           const std::vector<std::string>& unset)
    : state_(std::make_unique<State>()) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    const std::string s = *e;
    const std::string name = s.substr(0, s.find('='));
    bool drop = false;
    for (const auto& u : unset) drop = drop || u == name;
    for (const auto& x : env) drop = drop || x.substr(0, x.find('=')) == name;
    if (!drop) envs.push_back(s);
  }
  envs.insert(envs.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings{path};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);
  // Default dispositions and no blocked signals, as under the host application.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (posix_spawn(&pid_, path.c_str(), &fa, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  close(err[1]);
  state_->outFd = out[0];
  state_->errFd = err[0];
  state_->reader = std::thread([this] { readMain(); });
}

ChildProgram::~ChildProgram() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  state_->stop = true;
  if (state_->reader.joinable()) state_->reader.join();
  if (state_->outFd >= 0) close(state_->outFd);
  if (state_->errFd >= 0) close(state_->errFd);
}

void ChildProgram::signal(int signo) {
  if (pid_ > 0 && !reaped_) kill(pid_, signo);
}

void ChildProgram::readMain() {
  State& s = *state_;
  char buf[65536];
  while (!s.stop) {
    if (s.closeOut && s.outFd >= 0) {
      std::lock_guard lk(s.mu);
      close(s.outFd);
      s.outFd = -1;
      s.outClosed = true;
      s.cv.notify_all();
    }
    pollfd fds[2];
    nfds_t n = 0;
    if (s.outFd >= 0) fds[n++] = {s.outFd, POLLIN, 0};
    if (s.errFd >= 0) fds[n++] = {s.errFd, POLLIN, 0};
    if (n == 0) break;
    if (poll(fds, n, 20) <= 0) continue;
    for (nfds_t i = 0; i < n; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t r = read(fds[i].fd, buf, sizeof buf);
      const auto now = Clock::now();
      const bool isOut = fds[i].fd == s.outFd;
      std::lock_guard lk(s.mu);
      if (r <= 0) {
        close(fds[i].fd);
        (isOut ? s.outFd : s.errFd) = -1;
        (isOut ? s.outClosed : s.errClosed) = true;
      } else if (isOut) {
        s.arrivals.emplace_back(s.out.size(), now);
        s.out.insert(s.out.end(), buf, buf + r);
      } else {
        s.err.append(buf, size_t(r));
        s.partial.append(buf, size_t(r));
        size_t nl;
        while ((nl = s.partial.find('\n')) != std::string::npos) {
          s.lines.push_back({s.partial.substr(0, nl), now});
          s.partial.erase(0, nl + 1);
        }
      }
      s.cv.notify_all();
    }
  }
}

bool ChildProgram::waitForLine(const std::string& prefix, Line& out,
                               std::chrono::milliseconds timeout) {
  std::unique_lock lk(state_->mu);
  bool found = false;
  state_->cv.wait_for(lk, timeout, [&] {
    for (const auto& l : state_->lines)
      if (l.text.rfind(prefix, 0) == 0) {
        out = l;
        found = true;
        return true;
      }
    return state_->errClosed;
  });
  return found;
}

void ChildProgram::closeStdout() {
  state_->closeOut = true;
  std::unique_lock lk(state_->mu);
  state_->cv.wait_for(lk, std::chrono::seconds(2), [&] { return state_->outClosed; });
}

ChildProgram::Exit ChildProgram::waitExit(std::chrono::milliseconds timeout) {
  Exit e;
  if (pid_ <= 0 || reaped_) return e;
  const auto end = Clock::now() + timeout;
  int st = 0;
  while (waitpid(pid_, &st, WNOHANG) != pid_) {
    if (Clock::now() > end) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
      reaped_ = true;
      return e;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  reaped_ = true;
  e.exited = true;
  e.signaled = WIFSIGNALED(st);
  e.code = e.signaled ? WTERMSIG(st) : WEXITSTATUS(st);
  // Take in what the child wrote last.
  std::unique_lock lk(state_->mu);
  state_->cv.wait_for(lk, std::chrono::seconds(2),
                      [&] { return state_->errClosed && state_->outClosed; });
  return e;
}

std::string ChildProgram::stderrText() {
  std::lock_guard lk(state_->mu);
  return state_->err;
}

std::vector<uint8_t> ChildProgram::stdoutBytes() {
  std::lock_guard lk(state_->mu);
  return state_->out;
}

size_t ChildProgram::stdoutSize() {
  std::lock_guard lk(state_->mu);
  return state_->out.size();
}

std::vector<std::pair<size_t, ChildProgram::Clock::time_point>> ChildProgram::stdoutArrivals() {
  std::lock_guard lk(state_->mu);
  return state_->arrivals;
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

ToneStats analyse_channel(const std::vector<float>& interleaved, unsigned channels,
                          unsigned channel, double rate) {
  ToneStats s;
  const size_t frames = channels ? interleaved.size() / channels : 0;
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
