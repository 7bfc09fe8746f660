// The plug-in object, its reference count and start-up, the client table, and the
// properties of the three objects. Everything here answers from constants and a few
// process-wide words; nothing runs on the IO thread.
#include "driver/TiraloDriver.h"

#include <unistd.h>

#include <array>
#include <cstring>

#ifndef TIRALO_DRIVER_BUNDLE_ID
#define TIRALO_DRIVER_BUNDLE_ID "audio.tiralo.audio.driver.TiraloRemote"
#endif

namespace tiralo {

using namespace tiralo::plugin;

const char* const kTiraloBundleID = TIRALO_DRIVER_BUNDLE_ID;

AudioServerPlugInDriverInterface gDriverInterface = {
    nullptr,
    TiraloDriver_QueryInterface,
    TiraloDriver_AddRef,
    TiraloDriver_Release,
    TiraloDriver_Initialize,
    TiraloDriver_CreateDevice,
    TiraloDriver_DestroyDevice,
    TiraloDriver_AddDeviceClient,
    TiraloDriver_RemoveDeviceClient,
    TiraloDriver_PerformDeviceConfigurationChange,
    TiraloDriver_AbortDeviceConfigurationChange,
    TiraloDriver_HasProperty,
    TiraloDriver_IsPropertySettable,
    TiraloDriver_GetPropertyDataSize,
    TiraloDriver_GetPropertyData,
    TiraloDriver_SetPropertyData,
    TiraloDriver_StartIO,
    TiraloDriver_StopIO,
    TiraloDriver_GetZeroTimeStamp,
    TiraloDriver_WillDoIOOperation,
    TiraloDriver_BeginIOOperation,
    TiraloDriver_DoIOOperation,
    TiraloDriver_EndIOOperation,
};
AudioServerPlugInDriverInterface* gDriverInterfacePtr = &gDriverInterface;
const AudioServerPlugInDriverRef gDriverRef = &gDriverInterfacePtr;

std::atomic<uint32_t> gRefCount{0};
std::atomic<AudioServerPlugInHostRef> gHost{nullptr};
Timebase gTimebaseInfo{1, 1};
std::atomic<uint64_t> gClockSeed{1};
std::atomic<uint32_t> gBufferFrameSize{kTiraloDefaultBufferFrames};
std::atomic<int32_t> gIOState{0};
TiraloClientSlot gClientSlots[kTiraloClientSlotCount];
std::mutex gClientTableMutex;

// ---- Reference counting and start-up --------------------------------------------------------

HRESULT TiraloDriver_QueryInterface(void* inDriver, REFIID inUUID, LPVOID* outInterface) {
  (void)inDriver;
  if (outInterface == nullptr) return kE_POINTER;
  *outInterface = nullptr;
  CFUUIDRef requested = TiraloCF_UUIDCreateFromBytes(nullptr, inUUID);
  if (requested == nullptr) return kE_NOINTERFACE;
  CFUUIDBytes bytes = TiraloCF_UUIDGetBytes(requested);
  TiraloCF_Release(requested);
  if (TiraloCF_UUIDBytesEqual(bytes, IUnknownUUID) ||
      TiraloCF_UUIDBytesEqual(bytes, kAudioServerPlugInDriverInterfaceUUID)) {
    gRefCount.fetch_add(1);
    *outInterface = gDriverRef;
    return 0;
  }
  return kE_NOINTERFACE;
}

ULONG TiraloDriver_AddRef(void*) { return gRefCount.fetch_add(1) + 1; }

ULONG TiraloDriver_Release(void*) {
  uint32_t current = gRefCount.load();
  do {
    if (current == 0) return 0;
  } while (!gRefCount.compare_exchange_weak(current, current - 1));
  if (current == 1) {
    // Last reference: nothing may keep reading the segment or looking for it.
    TiraloDriver_StopDiscovery();
    TiraloDriver_DetachBridge();
  }
  return current - 1;
}

OSStatus TiraloDriver_Initialize(AudioServerPlugInDriverRef, AudioServerPlugInHostRef inHost) {
  gHost.store(inHost);
  Timebase tb = host_timebase();
  if (tb.denom == 0) tb = {1, 1};
  // Written only when it changes (never, after the first time), so a time stamp taken on
  // the IO thread never meets a half-written ratio.
  if (gTimebaseInfo.numer != tb.numer || gTimebaseInfo.denom != tb.denom) gTimebaseInfo = tb;
  gClockSeed.fetch_add(1);
  {
    std::lock_guard<std::mutex> lock(gClientTableMutex);
    for (TiraloClientSlot& slot : gClientSlots) {
      slot.clientID.store(0);
      slot.processID = 0;
    }
    // A consumer is only reset while no read can be using it; slots are reset again when
    // a client takes them, so skipping this after a stuck reader loses nothing.
    if (TiraloDriver_WaitForReadersToDrain()) {
      for (TiraloClientSlot& slot : gClientSlots) TiraloConsumer_Reset(&slot.consumer);
    }
  }
  TiraloDriver_StopDiscovery();
  TiraloDriver_DetachBridge();
  TiraloDriver_TryAttachBridge();
  TiraloDriver_StartDiscovery();
  return kAudioHardwareNoError;
}

OSStatus TiraloDriver_CreateDevice(AudioServerPlugInDriverRef, CFDictionaryRef,
                                   const AudioServerPlugInClientInfo*, AudioObjectID*) {
  return kAudioHardwareUnsupportedOperationError;
}

OSStatus TiraloDriver_DestroyDevice(AudioServerPlugInDriverRef, AudioObjectID) {
  return kAudioHardwareUnsupportedOperationError;
}

// ---- Clients ------------------------------------------------------------------------------

OSStatus TiraloDriver_AddDeviceClient(AudioServerPlugInDriverRef, AudioObjectID,
                                      const AudioServerPlugInClientInfo* inClientInfo) {
  if (inClientInfo == nullptr || inClientInfo->mClientID == 0)
    return kAudioHardwareIllegalOperationError;
  const uint32_t clientID = inClientInfo->mClientID;
  // A device about to be used should have found the segment by now.
  TiraloDriver_TryAttachBridge();

  std::lock_guard<std::mutex> lock(gClientTableMutex);
  for (TiraloClientSlot& slot : gClientSlots) {
    if (slot.clientID.load() != clientID) continue;
    // Known client: take the slot out of the IO thread's sight before resetting it.
    slot.clientID.store(0);
    if (!TiraloDriver_WaitForReadersToDrain()) {
      slot.clientID.store(clientID);
      return kAudioHardwareNoError;
    }
    TiraloConsumer_Reset(&slot.consumer);
    slot.processID = inClientInfo->mProcessID;
    slot.clientID.store(clientID);
    return kAudioHardwareNoError;
  }
  for (TiraloClientSlot& slot : gClientSlots) {
    if (slot.clientID.load() != 0) continue;
    if (!TiraloDriver_WaitForReadersToDrain()) return kAudioHardwareIllegalOperationError;
    TiraloConsumer_Reset(&slot.consumer);
    slot.processID = inClientInfo->mProcessID;
    slot.clientID.store(clientID);
    return kAudioHardwareNoError;
  }
  return kAudioHardwareIllegalOperationError;  // table full
}

OSStatus TiraloDriver_RemoveDeviceClient(AudioServerPlugInDriverRef, AudioObjectID,
                                         const AudioServerPlugInClientInfo* inClientInfo) {
  if (inClientInfo == nullptr || inClientInfo->mClientID == 0)
    return kAudioHardwareIllegalOperationError;
  std::lock_guard<std::mutex> lock(gClientTableMutex);
  for (TiraloClientSlot& slot : gClientSlots) {
    if (slot.clientID.load() == inClientInfo->mClientID) {
      slot.clientID.store(0);
      slot.processID = 0;
      break;
    }
  }
  return kAudioHardwareNoError;
}

// ---- IO start and stop (host threads) -------------------------------------------------

OSStatus TiraloDriver_StartIO(AudioServerPlugInDriverRef, AudioObjectID, UInt32) {
  if (gIOState.fetch_add(1) == 0) TiraloDriver_TryAttachBridge();
  return kAudioHardwareNoError;
}

OSStatus TiraloDriver_StopIO(AudioServerPlugInDriverRef, AudioObjectID, UInt32) {
  int32_t current = gIOState.load();
  while (current != 0 && !gIOState.compare_exchange_weak(current, current - 1)) {
  }
  return kAudioHardwareNoError;
}

// ---- Configuration changes ------------------------------------------------------------------

// The requested size travels as the change information itself (a pointer-sized integer),
// so it stays valid however long the host takes to come back.
static uint32_t buffer_size_from_info(void* info) { return uint32_t(uintptr_t(info)); }

static bool buffer_size_in_range(uint32_t frames) {
  return frames >= kTiraloMinBufferFrames && frames <= kTiraloMaxBufferFrames;
}

OSStatus TiraloDriver_PerformDeviceConfigurationChange(AudioServerPlugInDriverRef,
                                                       AudioObjectID inDeviceObjectID,
                                                       UInt64 inChangeAction, void* inChangeInfo) {
  uint32_t frames = buffer_size_from_info(inChangeInfo);
  if (inDeviceObjectID == kTiraloObjectDevice && inChangeAction == kTiraloChangeActionBufferSize &&
      uintptr_t(inChangeInfo) <= UINT32_MAX && buffer_size_in_range(frames)) {
    gBufferFrameSize.store(frames);
    AudioServerPlugInHostRef host = gHost.load();
    if (host != nullptr && host->PropertiesChanged != nullptr) {
      AudioObjectPropertyAddress changed = {kAudioDevicePropertyBufferFrameSize,
                                            kAudioObjectPropertyScopeGlobal,
                                            kAudioObjectPropertyElementMain};
      host->PropertiesChanged(host, kTiraloObjectDevice, 1, &changed);
    }
  }
  return kAudioHardwareNoError;
}

OSStatus TiraloDriver_AbortDeviceConfigurationChange(AudioServerPlugInDriverRef, AudioObjectID,
                                                     UInt64, void*) {
  return kAudioHardwareNoError;
}

// ---- Properties ---------------------------------------------------------------------------

namespace {

constexpr uint32_t kPlugInSelectors[] = {
    kAudioObjectPropertyBaseClass,
    kAudioObjectPropertyClass,
    kAudioObjectPropertyOwner,
    kAudioObjectPropertyManufacturer,
    kAudioObjectPropertyName,
    kAudioObjectPropertyOwnedObjects,
    kAudioPlugInPropertyDeviceList,
    kAudioPlugInPropertyBoxList,
    kAudioObjectPropertyControlList,
    kAudioObjectPropertyCustomPropertyInfoList,
    kAudioPlugInPropertyBundleID,
    kAudioPlugInPropertyResourceBundle,
    kAudioPlugInPropertyTranslateUIDToDevice,
};

constexpr uint32_t kDeviceSelectors[] = {
    kAudioObjectPropertyBaseClass,
    kAudioObjectPropertyClass,
    kAudioObjectPropertyOwner,
    kAudioObjectPropertyName,
    kAudioObjectPropertyModelName,
    kAudioObjectPropertyManufacturer,
    kAudioDevicePropertyDeviceUID,
    kAudioDevicePropertyModelUID,
    kAudioObjectPropertySerialNumber,
    kAudioObjectPropertyFirmwareVersion,
    kAudioDevicePropertyConfigurationApplication,
    kAudioDevicePropertyIcon,
    kAudioObjectPropertyElementName,
    kAudioDevicePropertyTransportType,
    kAudioDevicePropertyRelatedDevices,
    kAudioDevicePropertyClockDomain,
    kAudioDevicePropertyClockAlgorithm,
    kAudioDevicePropertyClockIsStable,
    kAudioDevicePropertyDeviceIsAlive,
    kAudioDevicePropertyDeviceIsRunning,
    kAudioDevicePropertyDeviceCanBeDefaultDevice,
    kAudioDevicePropertyDeviceCanBeDefaultSystemDevice,
    kAudioDevicePropertyIsHidden,
    kAudioObjectPropertyIdentify,
    kAudioDevicePropertyLatency,
    kAudioDevicePropertySafetyOffset,
    kAudioDevicePropertyZeroTimeStampPeriod,
    kAudioDevicePropertyVbsz,
    kAudioDevicePropertyNominalSampleRate,
    kAudioDevicePropertyAvailableNominalSampleRates,
    kAudioDevicePropertyBufferFrameSize,
    kAudioDevicePropertyBufferFrameSizeRange,
    kAudioDevicePropertyStreams,
    kAudioObjectPropertyOwnedObjects,
    kAudioObjectPropertyControlList,
    kAudioObjectPropertyCustomPropertyInfoList,
    kAudioDevicePropertyPreferredChannelsForStereo,
    kAudioDevicePropertyPreferredChannelLayout,
};

constexpr uint32_t kStreamSelectors[] = {
    kAudioObjectPropertyBaseClass,
    kAudioObjectPropertyClass,
    kAudioObjectPropertyOwner,
    kAudioObjectPropertyName,
    kAudioObjectPropertyManufacturer,
    kAudioObjectPropertyElementName,
    kAudioStreamPropertyIsActive,
    kAudioStreamPropertyDirection,
    kAudioStreamPropertyStartingChannel,
    kAudioStreamPropertyTerminalType,
    kAudioStreamPropertyLatency,
    kAudioStreamPropertyVirtualFormat,
    kAudioStreamPropertyPhysicalFormat,
    kAudioStreamPropertyAvailableVirtualFormats,
    kAudioStreamPropertyAvailablePhysicalFormats,
    kAudioObjectPropertyOwnedObjects,
    kAudioObjectPropertyControlList,
    kAudioObjectPropertyCustomPropertyInfoList,
};

template <size_t N>
bool contains(const uint32_t (&list)[N], uint32_t selector) {
  for (uint32_t s : list)
    if (s == selector) return true;
  return false;
}

bool valid_object(AudioObjectID id) {
  return id == kTiraloObjectPlugIn || id == kTiraloObjectDevice || id == kTiraloObjectStream;
}

// Selectors that exist only outside the output scope (the device has no output).
bool output_scope_excluded(const AudioObjectPropertyAddress& a) {
  return (a.mSelector == kAudioDevicePropertyPreferredChannelsForStereo ||
          a.mSelector == kAudioDevicePropertyPreferredChannelLayout) &&
         a.mScope == kAudioObjectPropertyScopeOutput;
}

bool object_has(AudioObjectID id, const AudioObjectPropertyAddress& a) {
  switch (id) {
    case kTiraloObjectPlugIn:
      return contains(kPlugInSelectors, a.mSelector);
    case kTiraloObjectDevice:
      return !output_scope_excluded(a) && contains(kDeviceSelectors, a.mSelector);
    case kTiraloObjectStream:
      return contains(kStreamSelectors, a.mSelector);
    default:
      return false;
  }
}

// A property value before it is handed out: raw bytes, a string (made only when the data is
// asked for, since the caller owns it) or a null reference.
struct Value {
  enum class Kind { Bytes, String, NullRef } kind = Kind::Bytes;
  uint32_t size = 0;
  const char* text = nullptr;
  alignas(8) uint8_t bytes[64] = {};
};

template <class T>
void set_bytes(Value& v, const T& x) {
  static_assert(sizeof(T) <= sizeof(v.bytes));
  std::memcpy(v.bytes, &x, sizeof(T));
  v.size = sizeof(T);
}
void set_u32(Value& v, uint32_t x) { set_bytes(v, x); }
void set_f64(Value& v, double x) { set_bytes(v, x); }
void set_text(Value& v, const char* t) {
  v.kind = Value::Kind::String;
  v.text = t;
  v.size = sizeof(CFStringRef);
}
void set_null_ref(Value& v) {
  v.kind = Value::Kind::NullRef;
  v.size = sizeof(void*);
}
void set_empty(Value& v) { v.size = 0; }

AudioStreamBasicDescription stream_format() {
  AudioStreamBasicDescription f{};
  f.mSampleRate = kTiraloSampleRate;
  f.mFormatID = kAudioFormatLinearPCM;
  f.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  f.mBytesPerPacket = kTiraloBytesPerFrame;
  f.mFramesPerPacket = 1;
  f.mBytesPerFrame = kTiraloBytesPerFrame;
  f.mChannelsPerFrame = kTiraloChannels;
  f.mBitsPerChannel = 32;
  return f;
}

// Whether a qualifier of at least 4 bytes names a class, and not one of the two given.
bool qualifier_names_other_class(UInt32 size, const void* data, AudioClassID a, AudioClassID b) {
  if (size < sizeof(AudioClassID) || data == nullptr) return false;
  AudioClassID c;
  std::memcpy(&c, data, sizeof c);
  return c != a && c != b;
}

OSStatus element_name(const AudioObjectPropertyAddress& a, Value& v) {
  static const char* const kNames[] = {"Master", "Left", "Right"};
  if (a.mElement > 2) return kAudioHardwareUnknownPropertyError;
  set_text(v, kNames[a.mElement]);
  return kAudioHardwareNoError;
}

OSStatus plugin_value(const AudioObjectPropertyAddress& a, UInt32 qualSize, const void* qual,
                      bool forData, Value& v) {
  switch (a.mSelector) {
    case kAudioObjectPropertyBaseClass:
      set_u32(v, kAudioObjectClassID);
      break;
    case kAudioObjectPropertyClass:
      set_u32(v, kAudioPlugInClassID);
      break;
    case kAudioObjectPropertyOwner:
      set_u32(v, kAudioObjectUnknown);
      break;
    case kAudioObjectPropertyManufacturer:
      set_text(v, kTiraloManufacturer);
      break;
    case kAudioObjectPropertyName:
      set_text(v, kTiraloDeviceName);
      break;
    case kAudioObjectPropertyOwnedObjects: {
      if (qualifier_names_other_class(qualSize, qual, kAudioObjectClassID, kAudioDeviceClassID))
        set_empty(v);
      else
        set_u32(v, kTiraloObjectDevice);
      break;
    }
    case kAudioPlugInPropertyDeviceList:
      set_u32(v, kTiraloObjectDevice);
      break;
    case kAudioPlugInPropertyBoxList:
    case kAudioObjectPropertyControlList:
    case kAudioObjectPropertyCustomPropertyInfoList:
      set_empty(v);
      break;
    case kAudioPlugInPropertyBundleID:
      set_text(v, kTiraloBundleID);
      break;
    case kAudioPlugInPropertyResourceBundle:
      set_text(v, "");
      break;
    case kAudioPlugInPropertyTranslateUIDToDevice: {
      AudioObjectID device = kAudioObjectUnknown;
      if (forData) {
        if (qual == nullptr || qualSize < sizeof(CFStringRef))
          return kAudioHardwareIllegalOperationError;
        CFStringRef uid;
        std::memcpy(&uid, qual, sizeof uid);
        if (TiraloCF_StringEquals(uid, kTiraloDeviceUID)) device = kTiraloObjectDevice;
      }
      set_u32(v, device);
      break;
    }
    default:
      return kAudioHardwareUnknownPropertyError;
  }
  return kAudioHardwareNoError;
}

OSStatus device_value(const AudioObjectPropertyAddress& a, UInt32 qualSize, const void* qual,
                      Value& v) {
  const bool outputScope = a.mScope == kAudioObjectPropertyScopeOutput;
  switch (a.mSelector) {
    case kAudioObjectPropertyBaseClass:
      set_u32(v, kAudioObjectClassID);
      break;
    case kAudioObjectPropertyClass:
      set_u32(v, kAudioDeviceClassID);
      break;
    case kAudioObjectPropertyOwner:
      set_u32(v, kTiraloObjectPlugIn);
      break;
    case kAudioObjectPropertyName:
    case kAudioObjectPropertyModelName:
      set_text(v, kTiraloDeviceName);
      break;
    case kAudioObjectPropertyManufacturer:
      set_text(v, kTiraloManufacturer);
      break;
    case kAudioDevicePropertyDeviceUID:
      set_text(v, kTiraloDeviceUID);
      break;
    case kAudioDevicePropertyModelUID:
      set_text(v, kTiraloModelUID);
      break;
    case kAudioObjectPropertySerialNumber:
      set_text(v, kTiraloSerialNumber);
      break;
    case kAudioObjectPropertyFirmwareVersion:
      set_text(v, kTiraloFirmwareVersion);
      break;
    case kAudioDevicePropertyConfigurationApplication:
      set_text(v, "");
      break;
    case kAudioDevicePropertyIcon:
      set_null_ref(v);
      break;
    case kAudioObjectPropertyElementName:
      return element_name(a, v);
    case kAudioDevicePropertyTransportType:
      set_u32(v, kAudioDeviceTransportTypeVirtual);
      break;
    case kAudioDevicePropertyRelatedDevices:
      set_u32(v, kTiraloObjectDevice);
      break;
    case kAudioDevicePropertyClockDomain:
    case kAudioDevicePropertyClockAlgorithm:
      set_u32(v, 0);
      break;
    case kAudioDevicePropertyClockIsStable:
    case kAudioDevicePropertyDeviceIsAlive:
      set_u32(v, 1);
      break;
    case kAudioDevicePropertyDeviceIsRunning:
      set_u32(v, gIOState.load() != 0 ? 1 : 0);
      break;
    case kAudioDevicePropertyDeviceCanBeDefaultDevice:
    case kAudioDevicePropertyDeviceCanBeDefaultSystemDevice:
      set_u32(v, outputScope ? 0 : 1);
      break;
    case kAudioDevicePropertyIsHidden:
    case kAudioObjectPropertyIdentify:
    case kAudioDevicePropertyLatency:
    case kAudioDevicePropertySafetyOffset:
      set_u32(v, 0);
      break;
    case kAudioDevicePropertyZeroTimeStampPeriod:
      set_u32(v, kTiraloZeroTimeStampPeriod);
      break;
    case kAudioDevicePropertyVbsz:
      set_u32(v, 1);
      break;
    case kAudioDevicePropertyNominalSampleRate:
      set_f64(v, kTiraloSampleRate);
      break;
    case kAudioDevicePropertyAvailableNominalSampleRates:
      set_bytes(v, AudioValueRange{kTiraloSampleRate, kTiraloSampleRate});
      break;
    case kAudioDevicePropertyBufferFrameSize:
      set_u32(v, gBufferFrameSize.load(std::memory_order_relaxed));
      break;
    case kAudioDevicePropertyBufferFrameSizeRange:
      set_bytes(v, AudioValueRange{double(kTiraloMinBufferFrames), double(kTiraloMaxBufferFrames)});
      break;
    case kAudioDevicePropertyStreams:
      if (a.mScope == kAudioObjectPropertyScopeInput || a.mScope == kAudioObjectPropertyScopeGlobal)
        set_u32(v, kTiraloObjectStream);
      else
        set_empty(v);
      break;
    case kAudioObjectPropertyOwnedObjects: {
      if (qualifier_names_other_class(qualSize, qual, kAudioStreamClassID, kAudioObjectClassID))
        set_empty(v);
      else
        set_u32(v, kTiraloObjectStream);
      break;
    }
    case kAudioObjectPropertyControlList:
    case kAudioObjectPropertyCustomPropertyInfoList:
      set_empty(v);
      break;
    case kAudioDevicePropertyPreferredChannelsForStereo:
      if (outputScope) return kAudioHardwareUnknownPropertyError;
      set_bytes(v, std::array<uint32_t, 2>{1, 2});
      break;
    case kAudioDevicePropertyPreferredChannelLayout: {
      if (outputScope) return kAudioHardwareUnknownPropertyError;
      AudioChannelLayout layout{};
      layout.mChannelLayoutTag = kAudioChannelLayoutTag_Stereo;
      set_bytes(v, layout);
      break;
    }
    default:
      return kAudioHardwareUnknownPropertyError;
  }
  return kAudioHardwareNoError;
}

OSStatus stream_value(const AudioObjectPropertyAddress& a, Value& v) {
  switch (a.mSelector) {
    case kAudioObjectPropertyBaseClass:
      set_u32(v, kAudioObjectClassID);
      break;
    case kAudioObjectPropertyClass:
      set_u32(v, kAudioStreamClassID);
      break;
    case kAudioObjectPropertyOwner:
      set_u32(v, kTiraloObjectDevice);
      break;
    case kAudioObjectPropertyName:
      set_text(v, kTiraloStreamName);
      break;
    case kAudioObjectPropertyManufacturer:
      set_text(v, kTiraloManufacturer);
      break;
    case kAudioObjectPropertyElementName:
      return element_name(a, v);
    case kAudioStreamPropertyIsActive:
    case kAudioStreamPropertyDirection:
    case kAudioStreamPropertyStartingChannel:
      set_u32(v, 1);
      break;
    case kAudioStreamPropertyTerminalType:
      set_u32(v, kAudioStreamTerminalTypeMicrophone);
      break;
    case kAudioStreamPropertyLatency:
      set_u32(v, 0);
      break;
    case kAudioStreamPropertyVirtualFormat:
    case kAudioStreamPropertyPhysicalFormat:
      set_bytes(v, stream_format());
      break;
    case kAudioStreamPropertyAvailableVirtualFormats:
    case kAudioStreamPropertyAvailablePhysicalFormats:
      set_bytes(
          v, AudioStreamRangedDescription{stream_format(), {kTiraloSampleRate, kTiraloSampleRate}});
      break;
    case kAudioObjectPropertyOwnedObjects:
    case kAudioObjectPropertyControlList:
    case kAudioObjectPropertyCustomPropertyInfoList:
      set_empty(v);
      break;
    default:
      return kAudioHardwareUnknownPropertyError;
  }
  return kAudioHardwareNoError;
}

// The value of a property. forData: the caller wants the value itself, not only its size
// (a UID translation needs its qualifier only then).
OSStatus property_value(AudioObjectID id, const AudioObjectPropertyAddress& a, UInt32 qualSize,
                        const void* qual, bool forData, Value& v) {
  if (!valid_object(id)) return kAudioHardwareBadObjectError;
  if (!object_has(id, a)) return kAudioHardwareUnknownPropertyError;
  switch (id) {
    case kTiraloObjectPlugIn:
      return plugin_value(a, qualSize, qual, forData, v);
    case kTiraloObjectDevice:
      return device_value(a, qualSize, qual, v);
    default:
      return stream_value(a, v);
  }
}

}  // namespace

Boolean TiraloDriver_HasProperty(AudioServerPlugInDriverRef, AudioObjectID inObjectID, pid_t,
                                 const AudioObjectPropertyAddress* inAddress) {
  if (inAddress == nullptr) return false;
  return object_has(inObjectID, *inAddress);
}

OSStatus TiraloDriver_IsPropertySettable(AudioServerPlugInDriverRef, AudioObjectID inObjectID,
                                         pid_t, const AudioObjectPropertyAddress* inAddress,
                                         Boolean* outIsSettable) {
  if (inAddress == nullptr || outIsSettable == nullptr) return kAudioHardwareIllegalOperationError;
  *outIsSettable = inObjectID == kTiraloObjectDevice &&
                   inAddress->mSelector == kAudioDevicePropertyBufferFrameSize;
  return kAudioHardwareNoError;
}

OSStatus TiraloDriver_GetPropertyDataSize(AudioServerPlugInDriverRef, AudioObjectID inObjectID,
                                          pid_t, const AudioObjectPropertyAddress* inAddress,
                                          UInt32 inQualifierDataSize, const void* inQualifierData,
                                          UInt32* outDataSize) {
  if (inAddress == nullptr || outDataSize == nullptr) return kAudioHardwareIllegalOperationError;
  *outDataSize = 0;
  Value v;
  OSStatus st =
      property_value(inObjectID, *inAddress, inQualifierDataSize, inQualifierData, false, v);
  if (st != kAudioHardwareNoError) return st;
  *outDataSize = v.size;
  return kAudioHardwareNoError;
}

OSStatus TiraloDriver_GetPropertyData(AudioServerPlugInDriverRef, AudioObjectID inObjectID, pid_t,
                                      const AudioObjectPropertyAddress* inAddress,
                                      UInt32 inQualifierDataSize, const void* inQualifierData,
                                      UInt32 inDataSize, UInt32* outDataSize, void* outData) {
  if (inAddress == nullptr || outDataSize == nullptr || outData == nullptr)
    return kAudioHardwareIllegalOperationError;
  Value v;
  OSStatus st =
      property_value(inObjectID, *inAddress, inQualifierDataSize, inQualifierData, true, v);
  if (st != kAudioHardwareNoError) return st;
  if (inDataSize < v.size) return kAudioHardwareBadPropertySizeError;
  switch (v.kind) {
    case Value::Kind::Bytes:
      std::memcpy(outData, v.bytes, v.size);
      break;
    case Value::Kind::String: {
      CFStringRef s = TiraloCF_StringCreate(v.text);  // retained; the caller releases it
      if (s == nullptr) return status::kUnspecified;
      std::memcpy(outData, &s, sizeof s);
      break;
    }
    case Value::Kind::NullRef: {
      const void* none = nullptr;
      std::memcpy(outData, &none, sizeof none);
      break;
    }
  }
  *outDataSize = v.size;
  return kAudioHardwareNoError;
}

OSStatus TiraloDriver_SetPropertyData(AudioServerPlugInDriverRef, AudioObjectID inObjectID, pid_t,
                                      const AudioObjectPropertyAddress* inAddress, UInt32,
                                      const void*, UInt32 inDataSize, const void* inData) {
  if (inAddress == nullptr || inData == nullptr) return kAudioHardwareIllegalOperationError;
  if (!valid_object(inObjectID)) return kAudioHardwareBadObjectError;
  if (inObjectID == kTiraloObjectDevice &&
      inAddress->mSelector == kAudioDevicePropertyBufferFrameSize) {
    if (inDataSize < sizeof(uint32_t)) return kAudioHardwareBadPropertySizeError;
    uint32_t frames;
    std::memcpy(&frames, inData, sizeof frames);
    if (!buffer_size_in_range(frames)) return kAudioHardwareIllegalOperationError;
    AudioServerPlugInHostRef host = gHost.load();
    if (host != nullptr && host->RequestDeviceConfigurationChange != nullptr) {
      return host->RequestDeviceConfigurationChange(host, kTiraloObjectDevice,
                                                    kTiraloChangeActionBufferSize,
                                                    reinterpret_cast<void*>(uintptr_t(frames)));
    }
    gBufferFrameSize.store(frames);
    return kAudioHardwareNoError;
  }
  if (object_has(inObjectID, *inAddress)) return kAudioHardwareUnsupportedOperationError;
  return kAudioHardwareUnknownPropertyError;
}

}  // namespace tiralo
