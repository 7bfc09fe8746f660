// tiralo-remote-producer: no arguments; the command stream arrives on standard input.
#include <unistd.h>

#include "common/StdFds.h"
#include "producer/RemoteProducer.h"

int main() {
  tiralo_reserve_std_fds();
  tiralo::producer_install_signals();
  return tiralo::producer_run(STDIN_FILENO, stderr, nullptr);
}
