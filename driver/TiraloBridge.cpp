// The bridge between the device and the voice segment, off the IO thread: attach, follow a
// new object under the name, revalidate a stale one, publish, retire, detach, and the
// discovery thread that does one pass every 20 ms. It swaps the mapping the IO thread reads
// (gSharedSegment) and closes an old one only once no read can still be inside it.
#include <time.h>

#include <chrono>

#include "driver/TiraloDriver.h"

namespace tiralo {

TiraloTransport* gActiveTransport = nullptr;
std::mutex gAttachMutex;
uint64_t gLastRevalidateMs = 0;
std::atomic<bool> gDiscoveryRunning{false};
pthread_t gDiscoveryThread;
std::mutex gDiscoveryMutex;
std::condition_variable gDiscoveryCond;
const char* gSegmentName = nullptr;

// ---- Bridge -----------------------------------------------------------------------------------

namespace {

TiraloTransport* open_read_only() {
  TiraloTransportConfig config = TiraloTransportConfig_Default(false, true);
  if (gSegmentName != nullptr) config.name = gSegmentName;
  return TiraloTransport_OpenPosixShmConfig(&config);
}

// hb + ms without wrapping: a heartbeat from a hostile writer must not look ancient.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

void sleep_ms(long ms) {
  struct timespec ts = {0, ms * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

}  // namespace

bool TiraloDriver_WaitForReadersToDrain() {
  for (int check = 0; check < kTiraloReaderDrainChecks; ++check) {
    if (check > 0) sleep_ms(1);
    if (gActiveReaders.load() == 0) return true;
  }
  return false;
}

bool TiraloDriver_RetireTransport(TiraloTransport* transport) {
  if (!TiraloDriver_WaitForReadersToDrain()) {
    // A read may still be inside this mapping: keep it mapped for good rather than risk it.
    return false;
  }
  TiraloTransport_Close(transport, false);
  return true;
}

void TiraloDriver_PublishSegmentLocked(TiraloTransport* transport, const TiraloSegment* segment) {
  TiraloTransport* previous = gActiveTransport;
  gActiveTransport = transport;
  gSharedSegment.exchange(segment);
  if (previous != nullptr && previous != transport) TiraloDriver_RetireTransport(previous);
}

void TiraloDriver_TryAttachBridge() { TiraloDriver_TryAttachBridgeAt(TiraloClock_NowMs()); }

void TiraloDriver_TryAttachBridgeAt(uint64_t nowMs) {
  std::lock_guard<std::mutex> lock(gAttachMutex);
  const TiraloSegment* attached = gSharedSegment.load();
  if (attached == nullptr) {
    TiraloTransport* transport = open_read_only();
    if (transport == nullptr) return;
    TiraloSegment* segment = TiraloTransport_GetSegment(transport);
    if (TiraloSegment_ValidateGeometry(segment))
      TiraloDriver_PublishSegmentLocked(transport, segment);
    else
      TiraloTransport_Close(transport, false);
    return;
  }

  // The mapped object must still be our own user's and whole: anyone else could shrink it
  // under the IO thread's reads.
  if (!TiraloTransport_StillSafeToRead(gActiveTransport)) {
    TiraloTransport* transport = gActiveTransport;
    gActiveTransport = nullptr;
    gSharedSegment.exchange(nullptr);
    if (transport != nullptr) TiraloDriver_RetireTransport(transport);
    gLastRevalidateMs = 0;
    return;
  }

  // A new producer that found the name gone made a new object: follow it at once rather
  // than play the old one's silence until it goes stale.
  TiraloObjectId named{}, current{};
  if (TiraloTransport_NameObjectId(gSegmentName, &named) &&
      TiraloTransport_ObjectId(gActiveTransport, &current) && !(named == current)) {
    TiraloTransport* candidate = open_read_only();
    if (candidate == nullptr) return;
    TiraloSegment* candidateSegment = TiraloTransport_GetSegment(candidate);
    TiraloObjectId opened{};
    // Not yet formatted by its creator, or replaced again meanwhile: the next pass decides.
    if (!TiraloSegment_ValidateGeometry(candidateSegment) ||
        !TiraloTransport_ObjectId(candidate, &opened) || opened == current) {
      TiraloTransport_Close(candidate, false);
      return;
    }
    TiraloDriver_PublishSegmentLocked(candidate, candidateSegment);
    gLastRevalidateMs = 0;
    return;
  }

  uint64_t hb = TiraloSegment_ReadHeartbeatMs(attached);
  if (hb != 0 && nowMs <= saturating_add(hb, kTiraloHeartbeatStaleMs)) return;  // producer alive

  // Stale or never written: has the name been given to a new object? Look at most every 500 ms.
  if (gLastRevalidateMs != 0 && nowMs - gLastRevalidateMs < kTiraloRevalidateIntervalMs) return;
  gLastRevalidateMs = nowMs;

  TiraloTransport* candidate = open_read_only();
  if (candidate == nullptr) return;
  TiraloSegment* candidateSegment = TiraloTransport_GetSegment(candidate);
  if (!TiraloSegment_ValidateGeometry(candidateSegment)) {
    TiraloTransport_Close(candidate, false);
    return;
  }
  uint64_t candidateHb = TiraloSegment_ReadHeartbeatMs(candidateSegment);
  uint64_t currentHb = TiraloSegment_ReadHeartbeatMs(attached);
  bool keepCurrent = currentHb != hb ||           // its producer is writing again
                     candidateHb == 0 ||          // nobody has written the candidate yet
                     candidateHb == currentHb ||  // the name still refers to the same object
                     nowMs > saturating_add(candidateHb, kTiraloHeartbeatStaleMs);  // stale too
  if (keepCurrent) {
    TiraloTransport_Close(candidate, false);
    return;
  }
  TiraloDriver_PublishSegmentLocked(candidate, candidateSegment);
}

void TiraloDriver_DetachBridge() {
  std::lock_guard<std::mutex> lock(gAttachMutex);
  TiraloTransport* transport = gActiveTransport;
  gActiveTransport = nullptr;
  gSharedSegment.exchange(nullptr);
  if (transport != nullptr) TiraloDriver_RetireTransport(transport);
  gLastRevalidateMs = 0;
}

// ---- Discovery thread ---------------------------------------------------------------------------

void* TiraloDriver_DiscoveryWorker(void*) {
  while (gDiscoveryRunning.load()) {
    TiraloDriver_TryAttachBridge();
    // The period is measured on the steady clock: a wall-clock step must not stall the pass.
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kTiraloDiscoveryPeriodMs);
    std::unique_lock<std::mutex> lock(gDiscoveryMutex);
    if (gDiscoveryRunning.load()) gDiscoveryCond.wait_until(lock, deadline);
  }
  return nullptr;
}

void TiraloDriver_StartDiscovery() {
  gDiscoveryRunning.store(true);
  if (pthread_create(&gDiscoveryThread, nullptr, TiraloDriver_DiscoveryWorker, nullptr) != 0) {
    // No thread: the device still attaches through AddDeviceClient and StartIO.
    gDiscoveryRunning.store(false);
  }
}

void TiraloDriver_StopDiscovery() {
  if (!gDiscoveryRunning.exchange(false)) return;
  {
    std::lock_guard<std::mutex> lock(gDiscoveryMutex);
    gDiscoveryCond.notify_all();
  }
  pthread_join(gDiscoveryThread, nullptr);
}

}  // namespace tiralo
