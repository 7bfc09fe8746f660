#include <signal.h>

#include "auhost/PluginHost.h"
#include "common/StdFds.h"

int main(int argc, char** argv) {
  tiralo_reserve_std_fds();
  // A closed reader shows up as a failed write, which ends the run in order.
  signal(SIGPIPE, SIG_IGN);
  static const tiralo::auhost::Services services{tiralo::effects::createEffectService,
                                                 tiralo::ui::createEventLoop};
  return tiralo::auhost::hostMain(argc, argv, services);
}
