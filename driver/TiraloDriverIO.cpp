// The real-time side of the driver: the device clock and the IO operations, above all the
// read that fills each client's buffer from the voice segment. Everything here may run on
// the audio server's IO thread: no lock, no allocation, no system call but the clock.
#include <cstring>

#include "driver/TiraloDriver.h"

namespace tiralo {

using namespace tiralo::plugin;

// Written by the bridge (TiraloBridge.cpp), read here.
std::atomic<const TiraloSegment*> gSharedSegment{nullptr};
std::atomic<int32_t> gActiveReaders{0};

// ---- Clock ----------------------------------------------------------------------------------

// The device runs at exactly 48 kHz on the host clock, its time stamps on a grid of 4,096
// frames anchored at host time 0.
void TiraloDriver_ZeroTimeStampAt(uint64_t ticks, Timebase tb, Float64* outSampleTime,
                                  UInt64* outHostTime) {
  if (tb.numer == 0 || tb.denom == 0) tb = {1, 1};
  uint64_t ns = uint64_t((unsigned __int128)ticks * tb.numer / tb.denom);
  uint64_t periods =
      uint64_t(double(ns) * kTiraloSampleRate / 1000000000.0 / double(kTiraloZeroTimeStampPeriod));
  double sampleTime = double(periods * kTiraloZeroTimeStampPeriod);
  uint64_t hostNs = uint64_t(1000000000.0 * sampleTime / kTiraloSampleRate);
  *outSampleTime = sampleTime;
  *outHostTime = uint64_t((unsigned __int128)hostNs * tb.denom / tb.numer);
}

OSStatus TiraloDriver_GetZeroTimeStamp(AudioServerPlugInDriverRef, AudioObjectID, UInt32,
                                       Float64* outSampleTime, UInt64* outHostTime,
                                       UInt64* outSeed) {
  if (outSampleTime == nullptr || outHostTime == nullptr || outSeed == nullptr)
    return kAudioHardwareIllegalOperationError;
  TiraloDriver_ZeroTimeStampAt(host_ticks(), gTimebaseInfo, outSampleTime, outHostTime);
  *outSeed = gClockSeed.load(std::memory_order_relaxed);
  return kAudioHardwareNoError;
}

// ---- IO operations ---------------------------------------------------------------------------

OSStatus TiraloDriver_WillDoIOOperation(AudioServerPlugInDriverRef, AudioObjectID, UInt32,
                                        UInt32 inOperationID, Boolean* outWillDo,
                                        Boolean* outWillDoInPlace) {
  if (outWillDo == nullptr || outWillDoInPlace == nullptr)
    return kAudioHardwareIllegalOperationError;
  *outWillDo = inOperationID == kAudioServerPlugInIOOperationReadInput;
  *outWillDoInPlace = true;
  return kAudioHardwareNoError;
}

OSStatus TiraloDriver_BeginIOOperation(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32,
                                       UInt32, const AudioServerPlugInIOCycleInfo*) {
  return kAudioHardwareNoError;
}

OSStatus TiraloDriver_EndIOOperation(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32,
                                     UInt32, const AudioServerPlugInIOCycleInfo*) {
  return kAudioHardwareNoError;
}

// IO thread: no lock, no allocation, no system call but the clock. The reader counts itself
// before it loads the segment pointer, so a publisher that has swapped the pointer and then
// sees the count at 0 knows no read can still be using the old mapping.
OSStatus TiraloDriver_DoIOOperation(AudioServerPlugInDriverRef, AudioObjectID, AudioObjectID,
                                    UInt32 inClientID, UInt32 inOperationID,
                                    UInt32 inIOBufferFrameSize, const AudioServerPlugInIOCycleInfo*,
                                    void* ioMainBuffer, void* ioSecondaryBuffer) {
  if (inOperationID != kAudioServerPlugInIOOperationReadInput) return kAudioHardwareNoError;
  void* buffer = ioMainBuffer != nullptr ? ioMainBuffer : ioSecondaryBuffer;
  if (buffer == nullptr) return kAudioHardwareNoError;
  float* out = static_cast<float*>(buffer);

  gActiveReaders.fetch_add(1);
  TiraloClientSlot* slot = nullptr;
  // Client ID 0 marks a free slot; it never names a client.
  if (inClientID != 0) {
    for (TiraloClientSlot& s : gClientSlots) {
      if (s.clientID.load() == inClientID) {
        slot = &s;
        break;
      }
    }
  }
  const TiraloSegment* segment = slot != nullptr ? gSharedSegment.load() : nullptr;
  if (segment == nullptr) {
    std::memset(out, 0, size_t(inIOBufferFrameSize) * kTiraloBytesPerFrame);
  } else {
    TiraloConsumer_ReadFrames(&slot->consumer, segment, out, inIOBufferFrameSize,
                              TiraloClock_NowMs());
  }
  gActiveReaders.fetch_sub(1);
  return kAudioHardwareNoError;
}

}  // namespace tiralo
