#include <signal.h>

#include "auhost/PluginHost.h"

int main(int argc, char** argv) {
  // A closed reader shows up as a failed write, which ends the run in order.
  signal(SIGPIPE, SIG_IGN);
  static const tiralo::auhost::Services services{tiralo::effects::createEffectService,
                                                 tiralo::ui::createEventLoop};
  return tiralo::auhost::hostMain(argc, argv, services);
}
