// tiralo-tlrp-tone [SECONDS] [HZ] [AMPLITUDE]: plays the host application's part for
// tiralo-remote-producer in demos: writes a 48 kHz stereo sine as TLRP WRITE_FRAMES
// commands (480 frames, voice active) to standard output, paced in real time, for
// SECONDS (default 3), then a STOP command. Defaults: 440 Hz, amplitude 0.5.
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <vector>

#include "common/StdFds.h"
#include "producer/TlrpCommands.h"

namespace {

constexpr uint32_t kRate = 48000, kChunk = 480;

bool write_all(const std::string& bytes) {
  const char* p = bytes.data();
  size_t n = bytes.size();
  while (n > 0) {
    ssize_t w = write(1, p, n);
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  tiralo_reserve_std_fds();
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const double hz = argc > 2 ? std::atof(argv[2]) : 440.0;
  const double amp = argc > 3 ? std::atof(argv[3]) : 0.5;
  if (!(seconds > 0) || !(hz > 0) || hz >= kRate / 2 || !(amp >= 0) || amp > 1) {
    std::fprintf(stderr, "usage: tiralo-tlrp-tone [SECONDS>0] [0<HZ<24000] [0<=AMPLITUDE<=1]\n");
    return 1;
  }
  const uint64_t total = uint64_t(seconds * kRate);
  std::vector<float> pcm(size_t(kChunk) * 2);
  struct timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (uint64_t frame = 0; frame < total; frame += kChunk) {
    for (uint32_t i = 0; i < kChunk; ++i) {
      const double t = double(frame + i) / kRate;
      const float s = float(amp * std::sin(2 * std::numbers::pi * hz * t));
      pcm[2 * i] = s;
      pcm[2 * i + 1] = s;
    }
    if (!write_all(tiralo::tlrp::WriteFrames(pcm, 1))) return 0;
    next.tv_nsec += long(kChunk) * 1000000000L / kRate;
    if (next.tv_nsec >= 1000000000L) {
      next.tv_nsec -= 1000000000L;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  write_all(tiralo::tlrp::Stop());
  return 0;
}
