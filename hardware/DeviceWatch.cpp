#include "hardware/DeviceWatch.h"

namespace tiralo {

namespace {
constexpr int32_t kProbeEvery = 10;       // passes of the 50 ms loop: about 500 ms
constexpr uint64_t kFailingForMs = 999;   // only failed renders for longer than this
constexpr uint64_t kNoProgressMs = 2000;  // no callback of either kind for this long
// A clock that steps back (or a caller passing an older time) counts as no time passed,
// rather than as an unsigned wrap to "forever".
uint64_t elapsed(uint64_t nowMs, uint64_t sinceMs) { return nowMs > sinceMs ? nowMs - sinceMs : 0; }
}  // namespace

void TiraloDeviceWatch_Init(TiraloDeviceWatch* watch, uint64_t nowMs) {
  if (!watch) return;
  watch->lastSuccesses = 0;
  watch->lastTotal = 0;
  watch->failuresAtLastSuccess = 0;
  watch->lastSuccessMs = nowMs;
  watch->lastProgressMs = nowMs;
  watch->probeCountdown = kProbeEvery;
  watch->fault = 0;
}

bool TiraloDeviceWatch_ShouldProbeDevice(TiraloDeviceWatch* watch) {
  if (!watch) return false;
  if (watch->probeCountdown < 2) {
    watch->probeCountdown = kProbeEvery;
    return true;
  }
  --watch->probeCountdown;
  return false;
}

int32_t TiraloDeviceWatch_Update(TiraloDeviceWatch* watch, uint64_t nowMs, uint64_t successes,
                                 uint64_t failures, int32_t alive) {
  if (!watch) return 0;
  if (watch->fault != 0) return watch->fault;
  if (successes != watch->lastSuccesses) {
    watch->lastSuccesses = successes;
    watch->lastSuccessMs = nowMs;
    watch->failuresAtLastSuccess = failures;
  }
  const uint64_t total = successes + failures;
  if (total != watch->lastTotal) {
    watch->lastTotal = total;
    watch->lastProgressMs = nowMs;
  }
  int32_t fault;
  if (alive == 0) {
    fault = kTiraloDeviceFaultNotAlive;
  } else if (failures > watch->failuresAtLastSuccess &&
             elapsed(nowMs, watch->lastSuccessMs) > kFailingForMs) {
    fault = kTiraloDeviceFaultRenderFailing;
  } else if (elapsed(nowMs, watch->lastProgressMs) < kNoProgressMs) {
    return 0;
  } else {
    fault = kTiraloDeviceFaultCallbacksStopped;
  }
  watch->fault = fault;
  return fault;
}

const char* TiraloDeviceWatch_FaultReason(int32_t fault) {
  switch (fault) {
    case kTiraloDeviceFaultNotAlive:
      return "device no longer alive";
    case kTiraloDeviceFaultRenderFailing:
      return "AudioUnitRender failing continuously";
    case kTiraloDeviceFaultCallbacksStopped:
      return "IO callbacks stopped";
    default:
      return "none";
  }
}

}  // namespace tiralo
