// Device watch: decides from the render counters (and an occasional liveness probe) when a
// capture device is lost. Pure logic, owned by the main thread.
#pragma once
#include <cstdint>

namespace tiralo {

struct TiraloDeviceWatch {
  uint64_t lastSuccesses;          // renderSuccesses at the last update
  uint64_t lastTotal;              // successes + failures at the last change of that sum
  uint64_t failuresAtLastSuccess;  // renderFailures when renderSuccesses last changed
  uint64_t lastSuccessMs;          // when renderSuccesses last changed
  uint64_t lastProgressMs;         // when the sum last changed
  int32_t probeCountdown;          // supervision passes left until the next liveness probe
  int32_t fault;                   // 0 while healthy, else the fault code (sticky)
};

constexpr int32_t kTiraloDeviceFaultNotAlive = 1;
constexpr int32_t kTiraloDeviceFaultRenderFailing = 2;
constexpr int32_t kTiraloDeviceFaultCallbacksStopped = 3;

// alive: -1 not probed, 0 not alive, 1 alive.
void TiraloDeviceWatch_Init(TiraloDeviceWatch* watch, uint64_t nowMs);
bool TiraloDeviceWatch_ShouldProbeDevice(TiraloDeviceWatch* watch);
int32_t TiraloDeviceWatch_Update(TiraloDeviceWatch* watch, uint64_t nowMs, uint64_t successes,
                                 uint64_t failures, int32_t alive);
const char* TiraloDeviceWatch_FaultReason(int32_t fault);

}  // namespace tiralo
