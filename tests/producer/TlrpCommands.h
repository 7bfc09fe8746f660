// The TLRP commands as the tests write them: the producer's own encoder, plus test signals.
#pragma once
#include <cstdint>
#include <vector>

#include "producer/TlrpCommands.h"

namespace tiralo::tlrp {

// Frame i carries (base + i, -(base + i)).
inline std::vector<float> Ramp(uint32_t frames, float base) {
  std::vector<float> v(size_t(frames) * 2);
  for (uint32_t i = 0; i < frames; ++i) {
    v[2 * i] = base + float(i);
    v[2 * i + 1] = -(base + float(i));
  }
  return v;
}

}  // namespace tiralo::tlrp
