// Runs a program as the host application does: a child process with its own standard
// output and standard error pipes, read to the byte, with signals and the exit status seen
// from outside.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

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
    start([&] {
      if (ignoreSigpipe) ::signal(SIGPIPE, SIG_IGN);
      for (auto& [k, v] : env) {
        if (v.empty()) {
          unsetenv(k.c_str());
        } else {
          setenv(k.c_str(), v.c_str(), 1);
        }
      }
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    });
  }

  // Runs fn in a forked child; its return value is the exit status.
  explicit Child(const std::function<int()>& fn) {
    start([&] { _exit(fn()); });
  }

  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (outFd_ >= 0) close(outFd_);
    if (errFd_ >= 0) close(errFd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // Next whole line of standard output (without its line feed). False at end of output or
  // when no line came within timeoutMs.
  bool readLine(std::string& line, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      size_t nl = out_.find('\n', consumed_);
      if (nl != std::string::npos) {
        line = out_.substr(consumed_, nl - consumed_);
        consumed_ = nl + 1;
        return true;
      }
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                         deadline - std::chrono::steady_clock::now())
                         .count());
      if (left <= 0 || !pump(left)) return false;
      if (outFd_ < 0 && out_.find('\n', consumed_) == std::string::npos) return false;
    }
  }

  // Stops reading standard output: the child's next write meets a closed reader.
  void closeOutput() {
    if (outFd_ >= 0) close(outFd_);
    outFd_ = -1;
  }

  void signal(int sig) { kill(pid_, sig); }

  // Reads both streams to their end and reaps the child; SIGKILL after timeoutMs.
  ChildResult finish(int timeoutMs = 10000) {
    ChildResult r;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (outFd_ >= 0 || errFd_ >= 0) {
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                         deadline - std::chrono::steady_clock::now())
                         .count());
      if (left <= 0) {
        r.timedOut = true;
        kill(pid_, SIGKILL);
        break;
      }
      pump(left);
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.termSignal = WTERMSIG(status);
    r.out = out_;
    r.err = err_;
    return r;
  }

  // Standard output not yet returned by readLine.
  std::string unreadOutput() const { return out_.substr(consumed_); }

 private:
  template <typename F>
  void start(F&& inChild) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      // The host application leaves SIGPIPE at its default for ratectl; so do we.
      ::signal(SIGPIPE, SIG_DFL);
      inChild();
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    outFd_ = out[0];
    errFd_ = err[0];
  }

  // Waits up to timeoutMs for data on either stream; false when nothing came.
  bool pump(int timeoutMs) {
    pollfd fds[2];
    int n = 0;
    if (outFd_ >= 0) fds[n++] = {outFd_, POLLIN, 0};
    if (errFd_ >= 0) fds[n++] = {errFd_, POLLIN, 0};
    if (n == 0) return false;
    int r = poll(fds, nfds_t(n), timeoutMs);
    if (r <= 0) return false;
    for (int i = 0; i < n; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      bool isOut = fds[i].fd == outFd_;
      if (got > 0) {
        (isOut ? out_ : err_).append(buf, size_t(got));
      } else {
        close(fds[i].fd);
        (isOut ? outFd_ : errFd_) = -1;
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_, err_;
  size_t consumed_ = 0;
};

inline ChildResult run_child(const std::vector<std::string>& argv, const Child::Env& env,
                             int timeoutMs = 10000) {
  Child c(argv, env);
  return c.finish(timeoutMs);
}

}  // namespace tiralo::test
