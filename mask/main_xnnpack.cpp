// tiralo-person-mask: the helper on the real vision service. The models live in models/
// beside the executable (scripts/fetch-model puts them in the source tree, the build copies
// them next to the program).
#include <malloc.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "common/StdFds.h"
#include "mask/PersonMask.h"
#include "platform/vision/xnnpack/XnnpackVision.h"

namespace {
std::string executableDir() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string p(path, static_cast<size_t>(n));
  const auto slash = p.rfind('/');
  return slash == std::string::npos ? "." : p.substr(0, slash);
}
}  // namespace

int main() {
  tiralo_reserve_std_fds();
  // Frame-sized buffers come and go every frame: keep freed ones in the heap rather than
  // mapping (and faulting in) fresh pages each time.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  tiralo::vision::XnnpackVision vision(executableDir() + "/models");
  tiralo::mask::PersonMaskHelper helper(vision, STDIN_FILENO, STDOUT_FILENO, stderr);
  return helper.start();
}
