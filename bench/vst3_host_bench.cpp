// Round trips of PCM frames through tiralo-vst3-host running the DPF gain fixture, beside the
// same frames echoed by a bare process that copies stdin to stdout through the same kind of
// pipes (the limit). One frame in flight at a time, as the host application sends them.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "PcmRoundTrip.h"

using namespace tiralo::bench;

// The peers take turns in short rounds, so that load from elsewhere on the machine falls on
// all of them alike; each figure is the median round's rate.
int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  const auto roundTime = std::chrono::milliseconds(argc > 2 ? std::atoi(argv[2]) : 200);
  std::vector<Peer> peers = {
      {"bare echo", {TIRALO_BENCH_ECHO}, {}},
      {"protocol only", {TIRALO_ECHO_HOST}, {}},
      {"tiralo-vst3-host gain",
       {TIRALO_VST3_HOST, "run", TIRALO_GAIN_BUNDLE, "IEZQRHNhbGNpYUdUAAAAAA", "48000"},
       {}}};
  std::printf("%7s %-22s %14s %17s %6s %5s\n", "frames", "program", "frames/s", "audio frames/s",
              "ratio", "goal");
  for (uint32_t frames : {128u, 4096u}) {
    const auto frame = pcmFrame(frames);
    std::vector<uint8_t> reply(frame.size());
    std::vector<std::vector<double>> rates(peers.size());
    for (auto& p : peers) {
      p.child = spawn(p.argv);
      // The first answer also waits out the set-up (the READY line is not read here).
      if (p.child.pid <= 0 || !roundTrip(p.child, frame, reply)) {
        std::fprintf(stderr, "%s did not answer\n", p.name);
        return 1;
      }
    }
    for (int r = 0; r < rounds; ++r) {
      for (size_t i = 0; i < peers.size(); ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto now = start;
        int64_t n = 0;
        while (now - start < roundTime) {
          if (!roundTrip(peers[i].child, frame, reply)) {
            std::fprintf(stderr, "%s stopped answering\n", peers[i].name);
            return 1;
          }
          ++n;
          now = std::chrono::steady_clock::now();
        }
        rates[i].push_back(double(n) / std::chrono::duration<double>(now - start).count());
      }
    }
    const double limit = median(rates[0]);
    for (size_t i = 0; i < peers.size(); ++i) {
      const double rate = median(rates[i]);
      std::printf("%7u %-22s %14.0f %17.0f %6.2f %5s\n", frames, peers[i].name, rate, rate * frames,
                  rate / limit, i == 2 ? (frames == 128 ? "0.5" : "0.8") : "");
      finish(peers[i].child);
    }
  }
  return 0;
}
