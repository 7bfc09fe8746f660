// TiraloRemote: the virtual input device "Tiralo Remote" that an audio server loads through
// its plug-in interface. One plug-in object, one device, one stereo 48 kHz input stream;
// every client that does IO reads the voice segment through its own consumer state.
//
// Threads: property, client, start/stop and configuration entries come from arbitrary
// audio-server threads; DoIOOperation from the server's IO thread (lock-free, no system call
// but the clock); a discovery thread keeps the device attached to the voice segment.
//
// This header is the driver's inside, for its own files and its tests. A host sees only the
// exported factory TiraloRemote_Create and the function table it returns.
#pragma once
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "common/Clock.h"
#include "common/FourCC.h"
#include "platform/audioserver/PlugInTypes.h"
#include "voice/VoiceTransport.h"

extern "C" {
// The bundle's factory: the driver reference for the plug-in type, null for any other type.
__attribute__((visibility("default"))) void* TiraloRemote_Create(CFAllocatorRef inAllocator,
                                                                 CFUUIDRef inRequestedTypeUUID);
}

namespace tiralo {

// Object IDs.
inline constexpr AudioObjectID kTiraloObjectPlugIn = 1;
inline constexpr AudioObjectID kTiraloObjectDevice = 2;
inline constexpr AudioObjectID kTiraloObjectStream = 3;

// Texts.
inline constexpr const char* kTiraloManufacturer = "Tiralo";
inline constexpr const char* kTiraloDeviceName = "Tiralo Remote";
inline constexpr const char* kTiraloStreamName = "Tiralo Remote Input Stream";
inline constexpr const char* kTiraloDeviceUID = "Tiralo_Remote_Audio_Device_UID";
inline constexpr const char* kTiraloModelUID = "Tiralo_Remote_Audio_Model_UID";
inline constexpr const char* kTiraloSerialNumber = "Tiralo Remote 1.0";
inline constexpr const char* kTiraloFirmwareVersion = "1.0";
// The product's reverse-DNS prefix (a build setting) + ".audio.driver.TiraloRemote".
extern const char* const kTiraloBundleID;

// Device constants.
inline constexpr double kTiraloSampleRate = 48000.0;
inline constexpr uint32_t kTiraloChannels = 2;
inline constexpr uint32_t kTiraloBytesPerFrame = 8;
inline constexpr uint32_t kTiraloZeroTimeStampPeriod = 4096;
inline constexpr uint32_t kTiraloMinBufferFrames = 32;
inline constexpr uint32_t kTiraloMaxBufferFrames = 4096;
inline constexpr uint32_t kTiraloDefaultBufferFrames = 512;
inline constexpr uint64_t kTiraloChangeActionBufferSize = 1;
inline constexpr uint32_t kTiraloClientSlotCount = 256;
inline constexpr uint32_t kTiraloDiscoveryPeriodMs = 20;
inline constexpr uint64_t kTiraloRevalidateIntervalMs = 500;
inline constexpr int kTiraloReaderDrainChecks = 250;  // 1 ms apart

// Statuses of the interface (four-character codes, defined once for the project).
inline constexpr OSStatus kAudioHardwareNoError = 0;
inline constexpr OSStatus kAudioHardwareIllegalOperationError = status::kIllegalOperation;
inline constexpr OSStatus kAudioHardwareBadObjectError = status::kBadObject;
inline constexpr OSStatus kAudioHardwareUnknownPropertyError = status::kUnknownProperty;
inline constexpr OSStatus kAudioHardwareBadPropertySizeError = status::kBadPropertySize;
// The driver's interface names 'unsp' for this status (the project-wide
// status::kUnsupportedOperation is 'unop').
inline constexpr OSStatus kAudioHardwareUnsupportedOperationError = OSStatus(fourcc("unsp"));

// One client of the device. The IO thread scans the table without a lock, so the ID is
// atomic and the consumer state is only reset while no read is in progress.
struct TiraloClientSlot {
  std::atomic<uint32_t> clientID;  // 0 = free
  int32_t processID;
  TiraloConsumer consumer;
};

// ---- Process-wide state ------------------------------------------------------------------
extern AudioServerPlugInDriverInterface gDriverInterface;
extern AudioServerPlugInDriverInterface* gDriverInterfacePtr;
extern const AudioServerPlugInDriverRef gDriverRef;  // &gDriverInterfacePtr, handed out
extern std::atomic<uint32_t> gRefCount;
extern std::atomic<AudioServerPlugInHostRef> gHost;
extern Timebase gTimebaseInfo;
extern std::atomic<uint64_t> gClockSeed;
extern std::atomic<uint32_t> gBufferFrameSize;  // a plain aligned word; atomic for the checker
extern std::atomic<int32_t> gIOState;
extern TiraloClientSlot gClientSlots[kTiraloClientSlotCount];
extern std::mutex gClientTableMutex;

extern std::atomic<const TiraloSegment*> gSharedSegment;
extern TiraloTransport* gActiveTransport;
extern std::mutex gAttachMutex;
extern std::atomic<int32_t> gActiveReaders;
extern uint64_t gLastRevalidateMs;
extern std::atomic<bool> gDiscoveryRunning;
extern pthread_t gDiscoveryThread;
extern std::mutex gDiscoveryMutex;
extern std::condition_variable gDiscoveryCond;
// Object name the bridge opens; null means the default name. Tests point it elsewhere so
// they do not share the machine-wide object.
extern const char* gSegmentName;

// ---- Driver interface entries (the function table, in its order) --------------------------
HRESULT TiraloDriver_QueryInterface(void* inDriver, REFIID inUUID, LPVOID* outInterface);
ULONG TiraloDriver_AddRef(void* inDriver);
ULONG TiraloDriver_Release(void* inDriver);
OSStatus TiraloDriver_Initialize(AudioServerPlugInDriverRef inDriver,
                                 AudioServerPlugInHostRef inHost);
OSStatus TiraloDriver_CreateDevice(AudioServerPlugInDriverRef inDriver,
                                   CFDictionaryRef inDescription,
                                   const AudioServerPlugInClientInfo* inClientInfo,
                                   AudioObjectID* outDeviceObjectID);
OSStatus TiraloDriver_DestroyDevice(AudioServerPlugInDriverRef inDriver,
                                    AudioObjectID inDeviceObjectID);
OSStatus TiraloDriver_AddDeviceClient(AudioServerPlugInDriverRef inDriver,
                                      AudioObjectID inDeviceObjectID,
                                      const AudioServerPlugInClientInfo* inClientInfo);
OSStatus TiraloDriver_RemoveDeviceClient(AudioServerPlugInDriverRef inDriver,
                                         AudioObjectID inDeviceObjectID,
                                         const AudioServerPlugInClientInfo* inClientInfo);
OSStatus TiraloDriver_PerformDeviceConfigurationChange(AudioServerPlugInDriverRef inDriver,
                                                       AudioObjectID inDeviceObjectID,
                                                       UInt64 inChangeAction, void* inChangeInfo);
OSStatus TiraloDriver_AbortDeviceConfigurationChange(AudioServerPlugInDriverRef inDriver,
                                                     AudioObjectID inDeviceObjectID,
                                                     UInt64 inChangeAction, void* inChangeInfo);
Boolean TiraloDriver_HasProperty(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                                 pid_t inClientProcessID,
                                 const AudioObjectPropertyAddress* inAddress);
OSStatus TiraloDriver_IsPropertySettable(AudioServerPlugInDriverRef inDriver,
                                         AudioObjectID inObjectID, pid_t inClientProcessID,
                                         const AudioObjectPropertyAddress* inAddress,
                                         Boolean* outIsSettable);
OSStatus TiraloDriver_GetPropertyDataSize(AudioServerPlugInDriverRef inDriver,
                                          AudioObjectID inObjectID, pid_t inClientProcessID,
                                          const AudioObjectPropertyAddress* inAddress,
                                          UInt32 inQualifierDataSize, const void* inQualifierData,
                                          UInt32* outDataSize);
OSStatus TiraloDriver_GetPropertyData(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                                      pid_t inClientProcessID,
                                      const AudioObjectPropertyAddress* inAddress,
                                      UInt32 inQualifierDataSize, const void* inQualifierData,
                                      UInt32 inDataSize, UInt32* outDataSize, void* outData);
OSStatus TiraloDriver_SetPropertyData(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                                      pid_t inClientProcessID,
                                      const AudioObjectPropertyAddress* inAddress,
                                      UInt32 inQualifierDataSize, const void* inQualifierData,
                                      UInt32 inDataSize, const void* inData);
OSStatus TiraloDriver_StartIO(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                              UInt32 inClientID);
OSStatus TiraloDriver_StopIO(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                             UInt32 inClientID);
OSStatus TiraloDriver_GetZeroTimeStamp(AudioServerPlugInDriverRef inDriver,
                                       AudioObjectID inDeviceObjectID, UInt32 inClientID,
                                       Float64* outSampleTime, UInt64* outHostTime,
                                       UInt64* outSeed);
OSStatus TiraloDriver_WillDoIOOperation(AudioServerPlugInDriverRef inDriver,
                                        AudioObjectID inDeviceObjectID, UInt32 inClientID,
                                        UInt32 inOperationID, Boolean* outWillDo,
                                        Boolean* outWillDoInPlace);
OSStatus TiraloDriver_BeginIOOperation(AudioServerPlugInDriverRef inDriver,
                                       AudioObjectID inDeviceObjectID, UInt32 inClientID,
                                       UInt32 inOperationID, UInt32 inIOBufferFrameSize,
                                       const AudioServerPlugInIOCycleInfo* inIOCycleInfo);
OSStatus TiraloDriver_DoIOOperation(AudioServerPlugInDriverRef inDriver,
                                    AudioObjectID inDeviceObjectID, AudioObjectID inStreamObjectID,
                                    UInt32 inClientID, UInt32 inOperationID,
                                    UInt32 inIOBufferFrameSize,
                                    const AudioServerPlugInIOCycleInfo* inIOCycleInfo,
                                    void* ioMainBuffer, void* ioSecondaryBuffer);
OSStatus TiraloDriver_EndIOOperation(AudioServerPlugInDriverRef inDriver,
                                     AudioObjectID inDeviceObjectID, UInt32 inClientID,
                                     UInt32 inOperationID, UInt32 inIOBufferFrameSize,
                                     const AudioServerPlugInIOCycleInfo* inIOCycleInfo);

// ---- Clock ---------------------------------------------------------------------------------
// The zero time stamp for host ticks `ticks` under timebase tb (the clock of GetZeroTimeStamp,
// exposed so its arithmetic can be checked at chosen instants).
void TiraloDriver_ZeroTimeStampAt(uint64_t ticks, Timebase tb, Float64* outSampleTime,
                                  UInt64* outHostTime);

// ---- Bridge to the voice segment ------------------------------------------------------------
// One pass of the bridge at the reader's clock reading nowMs (TryAttachBridge reads it):
// attach when detached; drop a mapping that is no longer safe to read; follow the name at
// once when it refers to another object; revalidate a stale one every 500 ms.
void TiraloDriver_TryAttachBridge();
void TiraloDriver_TryAttachBridgeAt(uint64_t nowMs);
// Swaps in transport and its segment; gAttachMutex must be held.
void TiraloDriver_PublishSegmentLocked(TiraloTransport* transport, const TiraloSegment* segment);
// Waits for readers to drain, then closes transport; leaves it mapped for good if they never
// do. Returns true when it was closed.
bool TiraloDriver_RetireTransport(TiraloTransport* transport);
void TiraloDriver_DetachBridge();
void* TiraloDriver_DiscoveryWorker(void* unused);
void TiraloDriver_StartDiscovery();
void TiraloDriver_StopDiscovery();
// Waits (up to 250 checks 1 ms apart) for gActiveReaders to reach 0; true when it did.
bool TiraloDriver_WaitForReadersToDrain();

}  // namespace tiralo
