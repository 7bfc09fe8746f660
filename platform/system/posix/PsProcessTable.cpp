/*
 * Runs /bin/ps -A -o pid,ppid,command through posix_spawn with stdin on /dev/null and stdout on a
 * pipe. It reads the pipe to end of file and then reaps the child.
 */
#include "platform/system/posix/PsProcessTable.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

extern char** environ;

namespace tiralo::system {

bool PsProcessTable::runPs(std::string& out) {
  out.clear();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  // Putting /dev/null on stdin keeps ps from reading this process's input.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // A fixed path and arguments: nothing from outside chooses what runs.
  char arg0[] = "/bin/ps", arg1[] = "-A", arg2[] = "-o", arg3[] = "pid,ppid,command";
  char* argv[] = {arg0, arg1, arg2, arg3, nullptr};
  // The program blocks its stop signals in every thread; ps must not inherit that mask.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, stops;
  sigemptyset(&none);
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  // Only these three signals get their default action back in the child, and the empty mask
  // unblocks every signal.
  posix_spawnattr_setsigdefault(&attr, &stops);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, "/bin/ps", &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // Closing the parent's copy of the write end lets read return 0 once ps exits.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return false;
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  // The child is waited for only after reading, so a full pipe cannot stall ps. The result is true
  // whatever ps's exit status is.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

int32_t PsProcessTable::currentPID() { return static_cast<int32_t>(getpid()); }
int32_t PsProcessTable::parentPID() { return static_cast<int32_t>(getppid()); }

}  // namespace tiralo::system
