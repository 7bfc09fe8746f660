/*
 * Spawns a child program, either by posix_spawn or by fork with a callback, with stdin on a pipe
 * or /dev/null and, when output is captured, stdout and stderr on pipes drained by a background
 * reader thread. The reader gathers stdout bytes with their arrival times (or passes them to a
 * callback), stderr text and complete stderr lines into State under one mutex, and notifies a
 * condition variable. The waitFor methods and waitExit block on that condition with a timeout. The
 * destructor kills and reaps a child not yet reaped before it stops and joins the reader.
 */
#include "tests/support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

extern char** environ;

namespace tiralo::testing {

// Each pair is read end then write end; -1 marks an end never opened, so closeAll can run after a
// partial failure. O_CLOEXEC keeps the parent's ends out of the child; only the dup2 copies on 0,
// 1 and 2 survive exec.
struct ChildProcess::Pipes {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  bool open(const Options& options) {
    if ((options.stdinPipe && pipe2(in, O_CLOEXEC) != 0) ||
        (options.captureOutput && (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0))) {
      closeAll();
      return false;
    }
    return true;
  }
  void closeAll() {
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
      if (fd >= 0) close(fd);
  }
};

// Shared by the reader thread and the caller. The atomics are requests the caller sets and the
// reader polls; everything else is guarded by mu. outClosed and errClosed start true, so waits end
// at once when output is not captured.
struct ChildProcess::State {
  int outFd = -1, errFd = -1;
  std::thread reader;
  std::atomic<bool> stop{false}, closeOut{false}, pauseOut{false};
  std::function<void(const uint8_t*, size_t, Clock::time_point)> onStdout;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint8_t> out;
  // Each entry is the offset in out where one read chunk began, with the time it was read.
  std::vector<std::pair<size_t, Clock::time_point>> arrivals;
  // partial holds stderr text after the last newline that is not yet a complete line.
  std::string err, partial;
  std::vector<Line> lines;
  bool outClosed = true, errClosed = true;
};

ChildProcess::ChildProcess() : state_(std::make_unique<State>()) {}

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& args,
                           const std::vector<std::string>& env,
                           const std::vector<std::string>& unset)
    : ChildProcess() {
  Options o;
  o.env = env;
  o.unset = unset;
  start(path, args, o);
}

bool ChildProcess::start(const std::string& path, const std::vector<std::string>& args,
                         const Options& options) {
  Pipes p;
  if (!p.open(options)) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Without a stdin pipe the child reads /dev/null rather than the parent's stdin.
  if (options.stdinPipe)
    posix_spawn_file_actions_adddup2(&fa, p.in[0], 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Without captureOutput the child writes to the parent's own stdout and stderr, and no reader
  // thread starts.
  if (options.captureOutput) {
    posix_spawn_file_actions_adddup2(&fa, p.out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, p.err[1], 2);
  }
  // The inherited environment without the names replaced or removed, then the new entries.
  std::vector<std::string> envs;
  // For example, env {"A=1"} drops an inherited "A=old" and appends "A=1", while a name in unset
  // is dropped with no replacement.
  for (char** e = environ; *e; ++e) {
    const std::string s = *e;
    const std::string name = s.substr(0, s.find('='));
    bool drop = false;
    for (const auto& u : options.unset) drop = drop || u == name;
    for (const auto& x : options.env) drop = drop || x.substr(0, x.find('=')) == name;
    if (!drop) envs.push_back(s);
  }
  envs.insert(envs.end(), options.env.begin(), options.env.end());
  std::vector<char*> envp;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings{path};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (options.defaultSignals) {
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  // pid_ is written only by a successful spawn; on failure it is reset and the pipes are closed,
  // so nothing is adopted.
  const int rc = posix_spawn(&pid_, path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    pid_ = -1;
    p.closeAll();
    return false;
  }
  adopt(p, options);
  return true;
}

bool ChildProcess::startForked(const std::function<void()>& inChild, const Options& options) {
  Pipes p;
  if (!p.open(options)) return false;
  pid_ = fork();
  if (pid_ < 0) {
    pid_ = -1;
    p.closeAll();
    return false;
  }
  // Child side: redirections and the environment are applied here before inChild runs; if inChild
  // returns, the child exits with 127.
  if (pid_ == 0) {
    if (options.stdinPipe) {
      dup2(p.in[0], 0);
    } else {
      const int devNull = ::open("/dev/null", O_RDONLY);
      if (devNull >= 0) dup2(devNull, 0);
    }
    if (options.captureOutput) {
      dup2(p.out[1], 1);
      dup2(p.err[1], 2);
    }
    if (options.defaultSignals) {
      struct sigaction sa {};
      sa.sa_handler = SIG_DFL;
      // Every handler goes back to the default and the mask is emptied, so the child sees signals
      // as a freshly started program would.
      for (int signo = 1; signo < NSIG; ++signo) sigaction(signo, &sa, nullptr);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
    }
    for (const auto& u : options.unset) unsetenv(u.c_str());
    for (const auto& x : options.env) {
      const size_t eq = x.find('=');
      // An entry without '=' sets its whole text as the name with an empty value.
      setenv(x.substr(0, eq).c_str(), eq == std::string::npos ? "" : x.c_str() + eq + 1, 1);
    }
    inChild();
    _exit(127);
  }
  adopt(p, options);
  return true;
}

// The parent closes the child's pipe ends so that read returns 0 once the child and its
// descendants have closed theirs; that end of file is what sets outClosed and errClosed.
void ChildProcess::adopt(Pipes& p, const Options& options) {
  if (options.stdinPipe) {
    close(p.in[0]);
    stdinFd_ = p.in[1];
  }
  if (options.captureOutput) {
    close(p.out[1]);
    close(p.err[1]);
    State& s = *state_;
    s.outFd = p.out[0];
    s.errFd = p.err[0];
    s.outClosed = s.errClosed = false;
    s.onStdout = options.onStdout;
    s.reader = std::thread([this] { readMain(); });
  }
}

ChildProcess::~ChildProcess() {
  // A running child is killed and reaped first, so its pipes close and the reader can finish.
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  closeStdin();
  state_->stop = true;
  if (state_->reader.joinable()) state_->reader.join();
  if (state_->outFd >= 0) close(state_->outFd);
  if (state_->errFd >= 0) close(state_->errFd);
}

void ChildProcess::signal(int signo) {
  if (pid_ > 0 && !reaped_) kill(pid_, signo);
}

void ChildProcess::readMain() {
  State& s = *state_;
  char buf[65536];
  while (!s.stop) {
    // A closeStdout request takes effect at the top of a loop pass, so within one poll timeout of
    // about 20 ms.
    if (s.closeOut && s.outFd >= 0) {
      std::lock_guard lk(s.mu);
      close(s.outFd);
      s.outFd = -1;
      s.outClosed = true;
      s.cv.notify_all();
    }
    pollfd fds[2];
    nfds_t n = 0;
    // While paused, stdout is not polled, so the pipe fills and the child blocks on its writes.
    if (s.outFd >= 0 && !s.pauseOut) fds[n++] = {s.outFd, POLLIN, 0};
    if (s.errFd >= 0) fds[n++] = {s.errFd, POLLIN, 0};
    // The thread ends once both descriptors are closed.
    if (n == 0 && s.outFd < 0) break;
    if (n == 0) {
      // Only a paused stdout is left: wait for it to be closed.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    // The 20 ms timeout lets stop, closeOut and pauseOut be noticed while the child is silent.
    if (poll(fds, n, 20) <= 0) continue;
    for (nfds_t i = 0; i < n; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t r = read(fds[i].fd, buf, sizeof buf);
      const auto now = Clock::now();
      const bool isOut = fds[i].fd == s.outFd;
      // With an onStdout callback the chunk bypasses out and arrivals, so waitForStdout and
      // stdoutBytes see none of it.
      if (r > 0 && isOut && s.onStdout) {
        s.onStdout(reinterpret_cast<const uint8_t*>(buf), size_t(r), now);
        continue;
      }
      std::lock_guard lk(s.mu);
      // A read of 0 or an error closes that stream for good.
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
        // For example, partial "RE" plus the chunk "ADY: x\nab" gives the line "READY: x" and
        // leaves "ab".
        while ((nl = s.partial.find('\n')) != std::string::npos) {
          s.lines.push_back({s.partial.substr(0, nl), now});
          s.partial.erase(0, nl + 1);
        }
      }
      s.cv.notify_all();
    }
  }
}

std::optional<ChildProcess::Line> ChildProcess::waitForLine(const std::string& prefix,
                                                            std::chrono::milliseconds timeout) {
  Line l;
  if (waitForLine(prefix, l, timeout)) return l;
  return std::nullopt;
}

bool ChildProcess::waitForLine(const std::string& prefix, Line& out,
                               std::chrono::milliseconds timeout) {
  std::unique_lock lk(state_->mu);
  bool found = false;
  // Every line gathered so far is searched, including lines that arrived before this call; the
  // wait also ends when stderr closes without a match.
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

bool ChildProcess::waitForText(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lk(state_->mu);
  // Ends when the text appears or stderr closes, but returns true only if the text is present.
  return state_->cv.wait_for(lk, timeout, [&] {
    return state_->err.find(text) != std::string::npos || state_->errClosed;
  }) && state_->err.find(text) != std::string::npos;
}

bool ChildProcess::waitForStdout(const std::function<bool(const std::vector<uint8_t>&)>& done,
                                 std::chrono::milliseconds timeout) {
  std::unique_lock lk(state_->mu);
  state_->cv.wait_for(lk, timeout, [&] { return done(state_->out) || state_->outClosed; });
  // The result is done on the bytes held at the end, whether the wait ended by match, end of file
  // or timeout.
  return done(state_->out);
}

void ChildProcess::pauseStdout() { state_->pauseOut = true; }

void ChildProcess::resumeStdout() { state_->pauseOut = false; }

void ChildProcess::closeStdout() {
  // The reader closes the descriptor; this waits up to 2 s for it to report outClosed.
  state_->closeOut = true;
  std::unique_lock lk(state_->mu);
  state_->cv.wait_for(lk, std::chrono::seconds(2), [&] { return state_->outClosed; });
}

void ChildProcess::closeStdin() {
  if (stdinFd_ >= 0) close(stdinFd_);
  stdinFd_ = -1;
}

bool ChildProcess::reap() {
  if (pid_ <= 0) return false;
  if (reaped_) return true;
  int st = 0;
  // Non-blocking: false while the child is still running.
  if (waitpid(pid_, &st, WNOHANG) != pid_) return false;
  reaped_ = true;
  exit_.at = Clock::now();
  exit_.exited = true;
  exit_.status = st;
  exit_.signaled = WIFSIGNALED(st);
  // code is the signal number when the child was killed by a signal, else the exit status.
  exit_.code = exit_.signaled ? WTERMSIG(st) : WEXITSTATUS(st);
  return true;
}

ChildProcess::Exit ChildProcess::waitExit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return Exit{};
  const auto end = Clock::now() + timeout;
  while (!reap()) {
    // On timeout the child is killed and reaped with a blocking wait; exited stays false, so
    // callers can tell a timeout from a real exit.
    if (Clock::now() > end) {
      int st = 0;
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
      reaped_ = true;
      exit_.status = st;
      return exit_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!exit_.exited) return exit_;  // killed at an earlier timeout
  // Take in what the child wrote last.
  std::unique_lock lk(state_->mu);
  // Waits up to 2 s for the reader to reach end of file on both pipes, so output written just
  // before exit is in out and err.
  state_->cv.wait_for(lk, std::chrono::seconds(2),
                      [&] { return state_->errClosed && state_->outClosed; });
  return exit_;
}

std::string ChildProcess::stderrText() {
  std::lock_guard lk(state_->mu);
  return state_->err;
}

std::vector<ChildProcess::Line> ChildProcess::lines() {
  std::lock_guard lk(state_->mu);
  return state_->lines;
}

std::vector<uint8_t> ChildProcess::stdoutBytes() {
  std::lock_guard lk(state_->mu);
  return state_->out;
}

size_t ChildProcess::stdoutSize() {
  std::lock_guard lk(state_->mu);
  return state_->out.size();
}

std::vector<std::pair<size_t, ChildProcess::Clock::time_point>> ChildProcess::stdoutArrivals() {
  std::lock_guard lk(state_->mu);
  return state_->arrivals;
}

}  // namespace tiralo::testing
