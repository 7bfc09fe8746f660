/*
 * Runs /bin/ps through posix_spawn with its stdout on a pipe and collects everything it writes.
 * The PIDs come straight from getpid and getppid.
 */
#include "platform/system/posix/PosixProcessTable.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tiralo::system {

bool PosixProcessTable::runPs(std::string& out) {
  out.clear();
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child except the write end that dup2 makes its
  // stdout.
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // The caller may block SIGINT/SIGTERM or ignore SIGPIPE; ps gets the defaults.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  char arg0[] = "/bin/ps", arg1[] = "-A", arg2[] = "-o", arg3[] = "pid,ppid,command";
  char* argv[] = {arg0, arg1, arg2, arg3, nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, "/bin/ps", &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent's write end has to close, or read would never see end of file.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return false;
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  close(fds[0]);
  int status = 0;
  // The whole output is read before waiting, so ps can finish even when its output is larger than
  // the pipe holds. Its exit status is not examined.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

int32_t PosixProcessTable::currentPID() { return getpid(); }
int32_t PosixProcessTable::parentPID() { return getppid(); }

}  // namespace tiralo::system
