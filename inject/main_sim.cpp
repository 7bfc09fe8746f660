// Stand-in build of tiralo-input-inject: the same program on the recording event system,
// configured by the scenario file named by TIRALO_SIM_SCENARIO (none: permission missing).
#include <cstdlib>

#include "common/StdFds.h"
#include "inject/InputInject.h"
#include "platform/events/sim/SimEventSystem.h"

int main() {
  tiralo_reserve_std_fds();
  static tiralo::events::sim::SimEventSystem events;
  if (const char* path = std::getenv("TIRALO_SIM_SCENARIO"); path && *path) {
    // The helper has no status output; a scenario that does not load leaves the stand-in
    // untrusted, which the ready reply shows.
    if (tiralo::events::sim::loadScenario(events, path)) events.setTrusted(false);
  }
  tiralo::inject::runInputInject(events);
}
