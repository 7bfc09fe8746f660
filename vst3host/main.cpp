#include <signal.h>

#include "common/StdFds.h"
#include "vst3host/Vst3Host.h"

int main(int argc, char** argv) {
  tiralo_reserve_std_fds();
  // A closed reader shows up as a failed write, which ends the run in order.
  signal(SIGPIPE, SIG_IGN);
  return tiralo::vst3host::hostMain(argc, argv, tiralo::ui::createEventLoop);
}
