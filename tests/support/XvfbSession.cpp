#include "tests/support/XvfbSession.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

}  // namespace

XvfbSession::XvfbSession(const Options& options) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  std::vector<std::string> args = {"Xvfb",
                                   "-displayfd",
                                   std::to_string(fds[1]),
                                   "-nolisten",
                                   "tcp",
                                   "-noreset",
                                   "-screen",
                                   "0",
                                   std::to_string(options.width) + "x" +
                                       std::to_string(options.height) + "x" +
                                       std::to_string(options.depth)};
  args.insert(args.end(), options.extra.begin(), options.extra.end());
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) {
    error_ = "fork failed";
    close(fds[0]);
    close(fds[1]);
    return;
  }
  if (pid_ == 0) {
    // The server goes with the test process even if it dies without the destructor.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    fcntl(fds[1], F_SETFD, 0);  // the display fd must survive exec
    const int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp("Xvfb", argv.data());
    _exit(127);
  }
  close(fds[1]);
  // Xvfb writes the display number followed by a newline once it accepts clients.
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char c;
    const ssize_t n = read(fds[0], &c, 1);
    if (n <= 0) break;
    if (c == '\n') break;
    number += c;
  }
  close(fds[0]);
  if (number.empty()) {
    error_ = "Xvfb did not report a display (is the xvfb package installed?)";
    kill();
    return;
  }
  display_ = ":" + number;
  if (options.setDisplayEnv) {
    const char* old = getenv("DISPLAY");
    hadDisplay_ = old != nullptr;
    if (old) savedDisplay_ = old;
    setenv("DISPLAY", display_.c_str(), 1);
    setEnv_ = true;
  }
  ok_ = true;
}

XvfbSession::~XvfbSession() {
  kill();
  if (setEnv_) {
    if (hadDisplay_)
      setenv("DISPLAY", savedDisplay_.c_str(), 1);
    else
      unsetenv("DISPLAY");
  }
}

void XvfbSession::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int st;
  while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

int XvfbSession::run(const std::string& command, std::string* out) const {
  const std::string full =
      "DISPLAY=" + shell_quote(display_) + " sh -c " + shell_quote(command) + " </dev/null";
  FILE* p = popen(full.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
    if (out) out->append(buf, n);
  const int st = pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace tiralo::testing
