#include "inject/InputInject.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "inject/CommandLoop.h"
#include "inject/Injector.h"

namespace tiralo::inject {
namespace {

// The one injector of the process, reached by the exit hook and the termination handling.
Injector* injector = nullptr;
// Termination signals arrive here (a signalfd), read in normal program context between
// commands, never inside an asynchronous handler.
int signalSources = -1;

[[noreturn]] void endProcess() {
  if (injector) injector->releaseAll();
  std::exit(0);
}

void releaseAtExit() {
  if (injector) injector->releaseAll();
}

void installTerminationHandlers() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  // Blocked signals stay pending until the loop reads them from the descriptor.
  sigprocmask(SIG_BLOCK, &set, nullptr);
  signalSources = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  // A reader that went away shows up as a failed write, handled as an orderly end, so that
  // held input is released rather than left down by a death from SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
}

bool terminationPending() {
  if (signalSources < 0) return false;
  signalfd_siginfo info;
  const ssize_t n = read(signalSources, &info, sizeof info);
  return n == static_cast<ssize_t>(sizeof info);
}

// Waits for fd to be ready for events while watching for termination signals, which end
// the process (no command is running while we wait).
void waitFor(int fd, short events) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {signalSources, POLLIN, 0}};
    const int n = poll(fds, signalSources >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;  // let the following read or write report the failure
    if (signalSources >= 0 && (fds[1].revents & POLLIN) && terminationPending()) endProcess();
    if (fds[0].revents) return;
  }
}

bool writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    waitFor(STDOUT_FILENO, POLLOUT);
    const ssize_t n = write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The reply's JSON in one write and its line feed in a second one.
bool writeReply(std::string_view text) { return writeAll(text) && writeAll("\n"); }

// A standard descriptor closed by the starter would be taken by the next descriptor we open
// (the signalfd, the X connection), and replies would be written into it. /dev/null holds
// the place instead.
void reserveStandardFds() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
}

}  // namespace

void runInputInject(events::EventSystem& system) {
  reserveStandardFds();
  static Injector instance(system);
  injector = &instance;
  installTerminationHandlers();
  std::atexit(releaseAtExit);

  CommandLoop loop(instance, writeReply);
  if (loop.start() == CommandLoop::Next::End) endProcess();

  std::string pending;
  char buf[65536];
  for (;;) {
    waitFor(STDIN_FILENO, POLLIN);
    const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;  // end of input (or an unreadable input, which ends it as well)
    pending.append(buf, static_cast<size_t>(n));
    size_t begin = 0;
    for (size_t nl; (nl = pending.find('\n', begin)) != std::string::npos; begin = nl + 1) {
      std::string_view line(pending.data() + begin, nl - begin);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (loop.handleLine(line) == CommandLoop::Next::End) endProcess();
    }
    pending.erase(0, begin);
  }
  // A last line without its line feed still counts.
  if (!pending.empty()) loop.handleLine(pending);
  endProcess();
}

}  // namespace tiralo::inject
