// Millisecond monotonic clock shared by every program.
#pragma once
#include <cstdint>

namespace tiralo {

// Ratio that turns host clock ticks into nanoseconds.
struct Timebase {
  uint32_t numer;
  uint32_t denom;
};

// ticks * numer / denom nanoseconds, in milliseconds. A zero denominator means the
// platform could not tell its timebase; 1/1 is the safe reading then.
uint64_t ticks_to_ms(uint64_t ticks, Timebase tb);

// Host ticks of the monotonic clock (CLOCK_MONOTONIC here, nanoseconds) and its timebase.
uint64_t host_ticks();
Timebase host_timebase();

// Milliseconds of the monotonic clock.
uint64_t monotonic_ms();

// Milliseconds of the clock that keeps counting through sleep (CLOCK_BOOTTIME here).
uint64_t continuous_ms();

}  // namespace tiralo
