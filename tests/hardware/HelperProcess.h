// Runs a helper program as the host application does: stdin from /dev/null, stdout and
// stderr on pipes read by a background thread; stderr lines are time-stamped on arrival.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// The inherited environment, copied and filtered for the child.
extern char** environ;

namespace tiralo::testing {

// The reader thread alone reads and closes the pipes. Under mu_ it appends stdout bytes, stderr
// text and complete stderr lines, and notifies cv_ after each read so waiters re-check. The
// destructor kills and reaps a child that waitExit has not reaped.
class HelperProcess {
 public:
  using Clock = std::chrono::steady_clock;
  struct Line {
    std::string text;  // without the newline
    Clock::time_point at;
  };

  // env: extra NAME=value entries; unset: names removed from the inherited environment.
  HelperProcess(const std::string& path, const std::vector<std::string>& args,
                const std::vector<std::string>& env, const std::vector<std::string>& unset = {}) {
    int out[2], err[2];
    // If a pipe cannot be made, no child and no reader thread exist, and started() is false.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
      std::string s = *e;
      bool drop = false;
      // An inherited entry is dropped when it starts with "NAME=" for a name in unset or in env.
      // With env {"LANG=C"}, an inherited "LANG=fr" goes. An env entry without '=' gives an empty
      // prefix, which drops every inherited entry.
      for (const auto& name : unset) drop = drop || s.rfind(name + "=", 0) == 0;
      for (const auto& extra : env)
        drop = drop || s.rfind(extra.substr(0, extra.find('=') + 1), 0) == 0;
      if (!drop) envStrings.push_back(s);
    }
    for (const auto& extra : env) envStrings.push_back(extra);
    std::vector<char*> envp;
    // envp and argv point into the string vectors, which must outlive posix_spawn.
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStrings{path};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);
    // The child starts with default signal dispositions, as under the host application.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    // Every signal is reset to its default action, and the child starts with nothing blocked.
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    if (posix_spawn(&pid_, path.c_str(), &fa, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    // The parent's write ends must close, or the reader would never see end-of-file after the
    // child exits.
    close(out[1]);
    close(err[1]);
    outFd_ = out[0];
    errFd_ = err[0];
    // Started even when the spawn failed; the closed write ends then give it end-of-file at once.
    reader_ = std::thread([this] { readMain(); });
  }

  ~HelperProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      int st;
      waitpid(pid_, &st, 0);
    }
    stopReader_ = true;
    if (reader_.joinable()) reader_.join();
    if (outFd_ >= 0) close(outFd_);
    if (errFd_ >= 0) close(errFd_);
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The first stderr line beginning with prefix, waiting up to timeout for it.
  std::optional<Line> waitForLine(const std::string& prefix,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    std::optional<Line> found;
    // Each wake rescans every line from the start, so a line that arrived before the call is still
    // found. Waiting also ends once stderr closes. The result is empty on timeout or on closure
    // without a match.
    cv_.wait_for(lk, timeout, [&] {
      for (const auto& l : lines_)
        if (l.text.rfind(prefix, 0) == 0) {
          found = l;
          return true;
        }
      return errClosed_;
    });
    return found;
  }

  void signal(int signo) { kill(pid_, signo); }

  // The host stops reading standard output but keeps the pipe open (a stalled reader).
  void pauseStdout() { pauseOut_ = true; }

  // The host stops reading: its end of the stdout pipe goes away.
  void closeStdout() {
    // The reader closes the fd on its next pass, within about one 20 ms poll; this waits up to 2 s
    // for that.
    closeOut_ = true;
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(2), [&] { return outClosed_; });
  }

  struct Exit {
    bool exited = false;  // false: still running after the timeout (then killed)
    bool signaled = false;
    int code = -1;  // exit status, or the signal number when signaled
    Clock::time_point at;
  };
  // Polls waitpid every 5 ms. On timeout it kills and reaps the child and returns exited false.
  Exit waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    Exit e;
    const auto end = Clock::now() + timeout;
    int st = 0;
    for (;;) {
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) break;
      if (Clock::now() > end) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
        exited_ = true;
        return e;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    exited_ = true;
    e.at = Clock::now();
    e.exited = true;
    if (WIFSIGNALED(st)) {
      e.signaled = true;
      e.code = WTERMSIG(st);
    } else {
      e.code = WEXITSTATUS(st);
    }
    // Let the reader take in what the child wrote last.
    std::unique_lock lk(mu_);
    // Waits up to 2 s for end-of-file on both pipes, so the accessors see the child's final
    // output.
    cv_.wait_for(lk, std::chrono::seconds(2), [&] { return errClosed_ && outClosed_; });
    return e;
  }

  std::string stderrText() {
    std::lock_guard lk(mu_);
    return errText_;
  }
  std::vector<Line> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  std::vector<uint8_t> stdoutBytes() {
    std::lock_guard lk(mu_);
    return outBytes_;
  }
  size_t stdoutSize() {
    std::lock_guard lk(mu_);
    return outBytes_.size();
  }

 private:
  void readMain() {
    // partial holds stderr text after the last newline across reads. Text never ended by a newline
    // reaches errText_ but never lines_.
    char buf[65536];
    std::string partial;
    while (!stopReader_) {
      if (closeOut_ && outFd_ >= 0) {
        close(outFd_);
        outFd_ = -1;
        std::lock_guard lk(mu_);
        outClosed_ = true;
        cv_.notify_all();
      }
      pollfd fds[2];
      int n = 0;
      if (outFd_ >= 0 && !pauseOut_) fds[n++] = {outFd_, POLLIN, 0};
      if (errFd_ >= 0) fds[n++] = {errFd_, POLLIN, 0};
      // The loop ends once both pipes are closed. Stdout paused with stderr closed only sleeps.
      if (n == 0 && outFd_ < 0) break;
      if (n == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      // The 20 ms timeout lets stopReader_, closeOut_ and pauseOut_ be rechecked even while the
      // child is silent.
      if (poll(fds, nfds_t(n), 20) <= 0) continue;
      for (int i = 0; i < n; ++i) {
        // POLLHUP and POLLERR are included so that the read returning 0 or −1 marks the pipe
        // closed.
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t r = read(fds[i].fd, buf, sizeof buf);
        const bool isOut = fds[i].fd == outFd_;
        std::lock_guard lk(mu_);
        if (r <= 0) {
          if (isOut) {
            close(outFd_);
            outFd_ = -1;
            outClosed_ = true;
          } else {
            close(errFd_);
            errFd_ = -1;
            errClosed_ = true;
          }
        } else if (isOut) {
          outBytes_.insert(outBytes_.end(), buf, buf + r);
        } else {
          errText_.append(buf, size_t(r));
          partial.append(buf, size_t(r));
          size_t nl;
          while ((nl = partial.find('\n')) != std::string::npos) {
            // Lines taken from the same read share one timestamp: the moment of that read, not of
            // the child's write.
            lines_.push_back({partial.substr(0, nl), Clock::now()});
            partial.erase(0, nl + 1);
          }
        }
        cv_.notify_all();
      }
    }
  }

  pid_t pid_ = -1;
  // Set once waitExit has reaped the child, so the destructor does not kill or wait on it again.
  bool exited_ = false;
  int outFd_ = -1;
  int errFd_ = -1;
  std::thread reader_;
  std::atomic<bool> stopReader_{false};
  std::atomic<bool> closeOut_{false};
  std::atomic<bool> pauseOut_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint8_t> outBytes_;
  std::string errText_;
  std::vector<Line> lines_;
  // Guarded by mu_; they are what closeStdout, waitForLine and waitExit wait on.
  bool outClosed_ = false;
  bool errClosed_ = false;
};

}  // namespace tiralo::testing
