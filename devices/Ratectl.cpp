// Command line: the first argument picks the job; later arguments are ignored.
#include "devices/Ratectl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tiralo {

namespace {

const char kUsage[] =
    "Usage:\n"
    "  ratectl <sample_rate_hz> [device_name]\n"
    "  ratectl volume <0.0-1.0>\n"
    "  ratectl devices\n"
    "  ratectl watch\n";

}  // namespace

int ratectl_main(int argc, char** argv, AudioSystem& sys) {
  if (argc < 2) {
    std::fputs(kUsage, stdout);
    std::fflush(stdout);
    return 1;
  }
  const char* job = argv[1];
  if (std::strcmp(job, "devices") == 0 || std::strcmp(job, "list") == 0) {
    return list_devices_json(sys);
  }
  if (std::strcmp(job, "watch") == 0) return watch_devices(sys);
  // Numbers read the C library's lenient way: text that is not a number reads as 0.
  if (std::strcmp(job, "volume") == 0 && argc >= 3) {
    return set_input_volume(sys, std::strtof(argv[2], nullptr));
  }
  // "volume" alone falls through here and reads as a rate of 0, which is refused.
  return set_sample_rate(sys, argc >= 3 ? argv[2] : nullptr, std::strtod(job, nullptr));
}

}  // namespace tiralo
