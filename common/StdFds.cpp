#include "common/StdFds.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

void tiralo_reserve_std_fds() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open returns the lowest free number, which is this fd since all below it are open.
    const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened > 2) close(opened);  // fd was taken meanwhile; never close what we did not open
  }
}
