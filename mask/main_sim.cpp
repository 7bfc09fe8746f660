// Stand-in build of tiralo-person-mask: the same helper on the scripted vision service, whose
// world comes from the scenario file named by TIRALO_SIM_SCENARIO.
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/StdFds.h"
#include "mask/PersonMask.h"
#include "platform/vision/sim/SimVision.h"

int main() {
  tiralo_reserve_std_fds();
  // Frame-sized buffers come and go every frame: keep freed ones in the heap rather than
  // mapping (and faulting in) fresh pages each time.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  const char* path = std::getenv("TIRALO_SIM_SCENARIO");
  if (!path || !*path) {
    std::fprintf(stderr,
                 "[tiralo-person-mask] TIRALO_SIM_SCENARIO is not set: the stand-in build needs a "
                 "scenario file\n");
    return 1;
  }
  std::string error;
  auto vision = tiralo::vision::sim_vision_from_file(path, error);
  if (!vision) {
    std::fprintf(stderr, "[tiralo-person-mask] cannot load the stand-in scenario: %s\n",
                 error.c_str());
    return 1;
  }
  tiralo::mask::PersonMaskHelper helper(*vision, STDIN_FILENO, STDOUT_FILENO, stderr);
  return helper.start();
}
