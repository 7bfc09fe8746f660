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

#include "common/Endian.h"
#include "common/StdFds.h"

namespace {

constexpr uint32_t kMagic = 0x544C5250;  // "TLRP"
constexpr uint32_t kWriteFrames = 1, kStop = 3;
constexpr uint32_t kRate = 48000, kChunk = 480;

bool write_all(const uint8_t* p, size_t n) {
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
  std::vector<uint8_t> cmd(12 + 8 + kChunk * 8);
  struct timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (uint64_t frame = 0; frame < total; frame += kChunk) {
    tiralo::put_le32(&cmd[0], kMagic);
    tiralo::put_le32(&cmd[4], kWriteFrames);
    tiralo::put_le32(&cmd[8], 8 + kChunk * 8);
    tiralo::put_le32(&cmd[12], kChunk);
    tiralo::put_le32(&cmd[16], 1);
    for (uint32_t i = 0; i < kChunk; ++i) {
      const double t = double(frame + i) / kRate;
      const float s = float(amp * std::sin(2 * std::numbers::pi * hz * t));
      tiralo::put_le_f32(&cmd[20 + 8 * i], s);
      tiralo::put_le_f32(&cmd[24 + 8 * i], s);
    }
    if (!write_all(cmd.data(), cmd.size())) return 0;
    next.tv_nsec += long(kChunk) * 1000000000L / kRate;
    if (next.tv_nsec >= 1000000000L) {
      next.tv_nsec -= 1000000000L;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  uint8_t stop[12];
  tiralo::put_le32(stop, kMagic);
  tiralo::put_le32(stop + 4, kStop);
  tiralo::put_le32(stop + 8, 0);
  write_all(stop, sizeof stop);
  return 0;
}
