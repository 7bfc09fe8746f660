// Round trips of PCM frames through tiralo-plugin-host running the DPF gain built as LV2,
// beside the same frames echoed by a bare process that copies stdin to stdout through the same
// kind of pipes, and beside the same plug-in run in this process through the LV2 effect
// service (no pipes at all). One frame in flight at a time, as the host application sends them.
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
#include "platform/effects/EffectService.h"

using namespace tiralo::bench;

// The peers take turns in short rounds, so that load from elsewhere on the machine falls on
// all of them alike; each figure is the median round's rate.
int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  setenv("LV2_PATH", TIRALO_LV2_FIXTURES, 1);
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  const auto roundTime = std::chrono::milliseconds(argc > 2 ? std::atoi(argv[2]) : 200);
  std::vector<Peer> peers = {
      {"bare echo", {TIRALO_BENCH_ECHO}, {}},
      {"tiralo-plugin-host gain", {TIRALO_PLUGIN_HOST, "run", TIRALO_GAIN_KEY, "48000"}, {}}};

  auto service = tiralo::effects::createEffectService();
  std::unique_ptr<tiralo::effects::Effect> effect;
  for (const auto& e : service->effects()) {
    if (e.id != "urn:tiralo:tests:gain") continue;
    tiralo::effects::LoadError error;
    effect = service->load(e, 48000, 4096, error);
  }
  if (!effect) {
    std::fprintf(stderr, "the gain did not load in process\n");
    return 1;
  }
  std::vector<float> channels[4];
  for (auto& c : channels) c.assign(4096, 0.0f);

  std::printf("%7s %-24s %14s %17s %8s %8s %5s\n", "frames", "program", "frames/s",
              "audio frames/s", "vs echo", "vs lilv", "goal");
  for (uint32_t frames : {128u, 4096u}) {
    const auto frame = pcmFrame(frames);
    std::vector<uint8_t> reply(frame.size());
    std::vector<std::vector<double>> rates(peers.size() + 1);
    for (auto& p : peers) {
      p.child = spawn(p.argv);
      if (p.child.pid <= 0 || !roundTrip(p.child, frame, reply)) {
        std::fprintf(stderr, "%s did not answer\n", p.name);
        return 1;
      }
    }
    // The in-process loop does what the host does to a block, without the pipes.
    std::vector<float> block(frames * 2);
    std::memcpy(block.data(), frame.data() + 16, block.size() * 4);
    auto inProcess = [&] {
      for (uint32_t i = 0; i < frames; ++i) {
        channels[0][i] = block[2 * i];
        channels[1][i] = block[2 * i + 1];
      }
      effect->process(channels[0].data(), channels[1].data(), channels[2].data(),
                      channels[3].data(), frames);
      for (uint32_t i = 0; i < frames; ++i) {
        block[2 * i] = channels[2][i];
        block[2 * i + 1] = channels[3][i];
      }
    };
    for (int r = 0; r < rounds; ++r) {
      for (size_t i = 0; i <= peers.size(); ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto now = start;
        int64_t n = 0;
        while (now - start < roundTime) {
          if (i == peers.size()) {
            inProcess();
          } else if (!roundTrip(peers[i].child, frame, reply)) {
            std::fprintf(stderr, "%s stopped answering\n", peers[i].name);
            return 1;
          }
          ++n;
          now = std::chrono::steady_clock::now();
        }
        rates[i].push_back(double(n) / std::chrono::duration<double>(now - start).count());
      }
    }
    const double echo = median(rates[0]), lilv = median(rates[peers.size()]);
    const char* names[] = {peers[0].name, peers[1].name, "in-process lilv loop"};
    for (size_t i = 0; i <= peers.size(); ++i) {
      const double rate = median(rates[i]);
      std::printf("%7u %-24s %14.0f %17.0f %8.3f %8.4f %5s\n", frames, names[i], rate,
                  rate * frames, rate / echo, rate / lilv,
                  i == 1 ? (frames == 128 ? "0.5" : "0.8") : "");
      if (i < peers.size()) finish(peers[i].child);
    }
  }
  return 0;
}
