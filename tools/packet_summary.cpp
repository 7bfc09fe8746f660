// tiralo-packet-summary [FILE]: reads a stream of TLHW/TLAU audio packets from FILE or
// standard input and prints a summary that tests, scripts and people can read.
//
// Output, one item per line, space-separated, in this order:
//   packets <count>
//   magic <TLHW|TLAU>...            distinct magics in order of appearance ("none" if empty)
//   rate <hz>...                    distinct sample rates in order of appearance
//   channels <n>...                 distinct channel counts in order of appearance
//   frames <total frames>
//   seconds <frames / first rate, 3 decimals>
//   ch <i> peak <linear, 4 decimals> dbfs <20 log10 peak, 2 decimals | -inf>
//          rms <linear, 4 decimals> hz <dominant frequency, 1 decimal | none>
//                                    one line per channel, i from 0
//   status ok | corrupt <bad-magic|bad-version|bad-header-length|bad-counts> | truncated <bytes>
//
// The dominant frequency comes from the last 65536 frames of each channel (Hann window,
// FFT, interpolated peak), at the first sample rate; "none" for silence.
// Exit status: 0 for a clean stream, 1 for a usage or read error, 2 for a corrupt or
// truncated stream (the summary of the packets before the damage is still printed).
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/StdFds.h"
#include "tools/PacketSummary.h"

int main(int argc, char** argv) {
  tiralo_reserve_std_fds();
  if (argc > 2) {
    std::fprintf(stderr, "usage: tiralo-packet-summary [FILE]\n");
    return 1;
  }
  FILE* in = stdin;
  if (argc == 2) {
    in = std::fopen(argv[1], "rb");
    if (!in) {
      std::fprintf(stderr, "tiralo-packet-summary: cannot open %s: %s\n", argv[1],
                   std::strerror(errno));
      return 1;
    }
  }
  tiralo::PacketSummary summary;
  static uint8_t buffer[1 << 16];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) summary.feed(buffer, n);
  const bool readError = std::ferror(in) != 0;
  if (in != stdin) std::fclose(in);
  summary.finish();
  summary.print(stdout);
  std::fflush(stdout);
  if (readError) {
    std::fprintf(stderr, "tiralo-packet-summary: read error\n");
    return 1;
  }
  return summary.exitStatus();
}
