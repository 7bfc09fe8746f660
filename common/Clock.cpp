#include "common/Clock.h"

#include <time.h>

namespace tiralo {

uint64_t ticks_to_ms(uint64_t ticks, Timebase tb) {
  if (tb.denom == 0) tb = {1, 1};
  // 128-bit intermediate: ticks * numer overflows 64 bits after a few hundred years of
  // nanoseconds only with numer 1, but far sooner with larger ratios.
  unsigned __int128 ns = (unsigned __int128)ticks * tb.numer / tb.denom;
  return uint64_t(ns / 1000000u);
}

static uint64_t clock_ns(clockid_t id) {
  struct timespec ts;
  clock_gettime(id, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

uint64_t host_ticks() { return clock_ns(CLOCK_MONOTONIC); }

Timebase host_timebase() {
  // CLOCK_MONOTONIC already counts nanoseconds.
  return {1, 1};
}

uint64_t monotonic_ms() {
  static const Timebase tb = host_timebase();  // fetched once
  return ticks_to_ms(host_ticks(), tb);
}

uint64_t continuous_ms() { return clock_ns(CLOCK_BOOTTIME) / 1000000u; }

}  // namespace tiralo
