// The plug-in object, its reference count and start-up, the client table, and the
// properties of the three objects. Everything here answers from constants and a few
// process-wide words; nothing runs on the IO thread.
#include "driver/TiraloDriver.h"

#include <unistd.h>

#include <array>
#include <cstring>

#ifndef TIRALO_DRIVER_BUNDLE_ID
// Fallback bundle identifier, used only when the build does not define TIRALO_DRIVER_BUNDLE_ID;
// kTiraloBundleID takes whichever value wins.
#define TIRALO_DRIVER_BUNDLE_ID "audio.tiralo.audio.driver.TiraloRemote"
#endif

namespace tiralo {

using namespace tiralo::plugin;

// Reported by the plug-in's BundleID property through plugin_bundle_id, which turns it into a
// CFString only when the data itself is asked for.
const char* const kTiraloBundleID = TIRALO_DRIVER_BUNDLE_ID;

// The host calls the driver only through this table, and the entries are matched by position, so
// they must stay in the member order of AudioServerPlugInDriverInterface. The first, reserved slot
// stays null.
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
// The driver reference is a pointer to a pointer to the table, the shape the host expects from a
// COM-style interface.
AudioServerPlugInDriverInterface* gDriverInterfacePtr = &gDriverInterface;
// QueryInterface hands out this reference for both interfaces it accepts.
const AudioServerPlugInDriverRef gDriverRef = &gDriverInterfacePtr;

// References handed out by QueryInterface and AddRef. Release tears down discovery and the bridge
// when the count falls from 1 to 0.
std::atomic<uint32_t> gRefCount{0};
// Null until Initialize stores the host. Read atomically before announcing a property change or
// requesting a configuration change, and each use checks it for null.
std::atomic<AudioServerPlugInHostRef> gHost{nullptr};
// Starts as 1/1 and is written only by Initialize.
Timebase gTimebaseInfo{1, 1};
// Starts at 1 and is raised by one on every Initialize.
std::atomic<uint64_t> gClockSeed{1};
// The reported buffer size in frames. It changes only in PerformDeviceConfigurationChange, or
// directly in SetPropertyData when the host offers no way to request a change.
std::atomic<uint32_t> gBufferFrameSize{kTiraloDefaultBufferFrames};
// StartIO calls not yet matched by StopIO. Zero means not running, and StopIO never takes it below
// zero.
std::atomic<int32_t> gIOState{0};
// A slot whose clientID is 0 is free. clientID is atomic because the IO thread looks at it.
// processID and the consumer change only under gClientTableMutex, and a consumer is reset only
// once the readers have drained.
TiraloClientSlot gClientSlots[kTiraloClientSlotCount];
// Serialises every change to the client table made by Initialize, AddDeviceClient and
// RemoveDeviceClient.
std::mutex gClientTableMutex;

// ---- Reference counting and start-up --------------------------------------------------------

HRESULT TiraloDriver_QueryInterface(void* inDriver, REFIID inUUID, LPVOID* outInterface) {
  (void)inDriver;
  // Rejected before anything is written. Every later failure leaves *outInterface null.
  if (outInterface == nullptr) return kE_POINTER;
  *outInterface = nullptr;
  // The REFIID arrives as raw bytes. It goes through a CFUUID so it can be compared with the two
  // accepted interface UUIDs, and a failed creation counts as no such interface.
  CFUUIDRef requested = TiraloCF_UUIDCreateFromBytes(nullptr, inUUID);
  if (requested == nullptr) return kE_NOINTERFACE;
  CFUUIDBytes bytes = TiraloCF_UUIDGetBytes(requested);
  // Only the copied bytes are needed from here on, so the CFUUID is released at once.
  TiraloCF_Release(requested);
  if (TiraloCF_UUIDBytesEqual(bytes, IUnknownUUID) ||
      TiraloCF_UUIDBytesEqual(bytes, kAudioServerPlugInDriverInterfaceUUID)) {
    // Each successful query counts as one reference, to be balanced by a later Release.
    gRefCount.fetch_add(1);
    *outInterface = gDriverRef;
    // Zero is S_OK.
    return 0;
  }
  // Any other UUID is refused, and the count is left unchanged.
  return kE_NOINTERFACE;
}

// Returns the count after the increment; for example, 0 becomes 1 and 1 is returned.
ULONG TiraloDriver_AddRef(void*) { return gRefCount.fetch_add(1) + 1; }

// Counts down without ever going below zero. A Release at zero returns 0 and changes nothing.
ULONG TiraloDriver_Release(void*) {
  // When compare_exchange_weak fails it reloads current, so the zero check runs again against the
  // fresh value.
  uint32_t current = gRefCount.load();
  do {
    if (current == 0) return 0;
  } while (!gRefCount.compare_exchange_weak(current, current - 1));
  // current is the value before the decrement, so 1 means this call took the count to 0. Discovery
  // stops before the detach so that no pass can map the segment again afterwards.
  if (current == 1) {
    // Last reference: nothing may keep reading the segment or looking for it.
    TiraloDriver_StopDiscovery();
    TiraloDriver_DetachBridge();
  }
  // Returns the count after the decrement; for example, 3 becomes 2 and 2 is returned.
  return current - 1;
}

// Resets all process-wide state and then rebuilds the bridge. The discovery thread is stopped, the
// segment detached, one attach tried at once and the thread restarted, in that order, so no pass
// runs while the mapping is being replaced.
OSStatus TiraloDriver_Initialize(AudioServerPlugInDriverRef, AudioServerPlugInHostRef inHost) {
  gHost.store(inHost);
  // A zero denominator would make the tick ratio unusable, so it falls back to 1/1.
  Timebase tb = host_timebase();
  if (tb.denom == 0) tb = {1, 1};
  // Written only when it changes (never, after the first time), so a time stamp taken on
  // the IO thread never meets a half-written ratio.
  if (gTimebaseInfo.numer != tb.numer || gTimebaseInfo.denom != tb.denom) gTimebaseInfo = tb;
  // Every Initialize moves the seed on, even when nothing else changed.
  gClockSeed.fetch_add(1);
  {
    // Every ID is cleared first, which hides each slot from the IO thread before any consumer is
    // touched.
    std::lock_guard<std::mutex> lock(gClientTableMutex);
    for (TiraloClientSlot& slot : gClientSlots) {
      slot.clientID.store(0);
      slot.processID = 0;
    }
    // A consumer is only reset while no read can be using it; slots are reset again when
    // a client takes them, so skipping this after a stuck reader loses nothing.
    if (TiraloDriver_WaitForReadersToDrain()) {
      // Runs only when no read is in progress. Otherwise the consumers keep their state until
      // AddDeviceClient resets each slot as it is taken.
      for (TiraloClientSlot& slot : gClientSlots) TiraloConsumer_Reset(&slot.consumer);
    }
  }
  TiraloDriver_StopDiscovery();
  TiraloDriver_DetachBridge();
  // A first attach right away, so the segment may already be mapped before the first discovery
  // pass. If it fails, the thread keeps trying every pass.
  TiraloDriver_TryAttachBridge();
  // If the thread cannot be created, attaching still happens through AddDeviceClient and StartIO.
  TiraloDriver_StartDiscovery();
  return kAudioHardwareNoError;
}

// The plug-in has one fixed device, so the host can neither create nor destroy devices.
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
  // Client ID 0 marks a free slot, so no client may use it.
  if (inClientInfo == nullptr || inClientInfo->mClientID == 0)
    return kAudioHardwareIllegalOperationError;
  const uint32_t clientID = inClientInfo->mClientID;
  // A device about to be used should have found the segment by now.
  TiraloDriver_TryAttachBridge();

  // The lock is held through each drain wait. A wait checks at most kTiraloReaderDrainChecks
  // times, with 1 ms sleeps between checks.
  std::lock_guard<std::mutex> lock(gClientTableMutex);
  // The first pass looks for this ID already in the table, so a repeated add reuses that slot
  // instead of taking a second one.
  for (TiraloClientSlot& slot : gClientSlots) {
    if (slot.clientID.load() != clientID) continue;
    // Known client: take the slot out of the IO thread's sight before resetting it.
    slot.clientID.store(0);
    // If the readers never drain, the slot is given back its ID with its old consumer and process
    // untouched, and the add still reports success.
    if (!TiraloDriver_WaitForReadersToDrain()) {
      slot.clientID.store(clientID);
      return kAudioHardwareNoError;
    }
    // The reset and the process ID are written while clientID is 0. Storing the ID last makes the
    // slot visible to the IO thread only once it is ready.
    TiraloConsumer_Reset(&slot.consumer);
    slot.processID = inClientInfo->mProcessID;
    slot.clientID.store(clientID);
    return kAudioHardwareNoError;
  }
  // The second pass takes the first free slot.
  for (TiraloClientSlot& slot : gClientSlots) {
    if (slot.clientID.load() != 0) continue;
    // Here a stuck reader fails the add, because no slot has been taken yet.
    if (!TiraloDriver_WaitForReadersToDrain()) return kAudioHardwareIllegalOperationError;
    TiraloConsumer_Reset(&slot.consumer);
    slot.processID = inClientInfo->mProcessID;
    slot.clientID.store(clientID);
    return kAudioHardwareNoError;
  }
  // Every slot holds another client.
  return kAudioHardwareIllegalOperationError;  // table full
}

// Clearing the ID hides the slot from the IO thread. Its consumer is reset only when
// AddDeviceClient hands the slot out again.
OSStatus TiraloDriver_RemoveDeviceClient(AudioServerPlugInDriverRef, AudioObjectID,
                                         const AudioServerPlugInClientInfo* inClientInfo) {
  if (inClientInfo == nullptr || inClientInfo->mClientID == 0)
    return kAudioHardwareIllegalOperationError;
  std::lock_guard<std::mutex> lock(gClientTableMutex);
  for (TiraloClientSlot& slot : gClientSlots) {
    // An ID that is not in the table still returns success, without changing anything.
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
  // Only the 0 to 1 change tries an attach. Nested starts only add to the count.
  if (gIOState.fetch_add(1) == 0) TiraloDriver_TryAttachBridge();
  return kAudioHardwareNoError;
}

OSStatus TiraloDriver_StopIO(AudioServerPlugInDriverRef, AudioObjectID, UInt32) {
  // Decrements unless the count is already zero, so an extra StopIO leaves it at 0. A failed
  // exchange reloads current, and the loop tries again.
  int32_t current = gIOState.load();
  while (current != 0 && !gIOState.compare_exchange_weak(current, current - 1)) {
  }
  return kAudioHardwareNoError;
}

// ---- Configuration changes ------------------------------------------------------------------

// The requested size travels as the change information itself (a pointer-sized integer),
// so it stays valid however long the host takes to come back.
static uint32_t buffer_size_from_info(void* info) { return uint32_t(uintptr_t(info)); }

// Both bounds are inclusive. SetPropertyData checks a request against them, and
// PerformDeviceConfigurationChange checks them again before applying it.
static bool buffer_size_in_range(uint32_t frames) {
  return frames >= kTiraloMinBufferFrames && frames <= kTiraloMaxBufferFrames;
}

// Applies only a buffer-size change for the device. Any other action or object is ignored, and the
// call still returns no error.
OSStatus TiraloDriver_PerformDeviceConfigurationChange(AudioServerPlugInDriverRef,
                                                       AudioObjectID inDeviceObjectID,
                                                       UInt64 inChangeAction, void* inChangeInfo) {
  // SetPropertyData passes the frame count as the pointer value itself, so this cast recovers it.
  uint32_t frames = buffer_size_from_info(inChangeInfo);
  if (inDeviceObjectID == kTiraloObjectDevice && inChangeAction == kTiraloChangeActionBufferSize &&
      uintptr_t(inChangeInfo) <= UINT32_MAX && buffer_size_in_range(frames)) {
    // Stored before the notification, so a listener that reads the property at once sees the new
    // size.
    gBufferFrameSize.store(frames);
    AudioServerPlugInHostRef host = gHost.load();
    if (host != nullptr && host->PropertiesChanged != nullptr) {
      AudioObjectPropertyAddress changed = {kAudioDevicePropertyBufferFrameSize,
                                            kAudioObjectPropertyScopeGlobal,
                                            kAudioObjectPropertyElementMain};
      // Announces a single change: the device's buffer frame size, in the global scope, on the
      // main element.
      host->PropertiesChanged(host, kTiraloObjectDevice, 1, &changed);
    }
  }
  return kAudioHardwareNoError;
}

// Nothing needs undoing, because state changes only in PerformDeviceConfigurationChange.
OSStatus TiraloDriver_AbortDeviceConfigurationChange(AudioServerPlugInDriverRef, AudioObjectID,
                                                     UInt64, void*) {
  return kAudioHardwareNoError;
}

// ---- Properties ---------------------------------------------------------------------------

namespace {

// A property value before it is handed out: raw bytes, a string (made only when the data is
// asked for, since the caller owns it) or a null reference.
struct Value {
  // The kind starts as Bytes. Only set_text and set_null_ref change it.
  enum class Kind { Bytes, String, NullRef } kind = Kind::Bytes;
  // GetPropertyDataSize reports this size, and GetPropertyData requires at least this much room.
  uint32_t size = 0;
  // Borrows one of the static strings; nothing here owns or frees it.
  const char* text = nullptr;
  // The largest value has to fit in these 64 bytes, which set_bytes checks at compile time. The
  // 8-byte alignment suits the doubles in rates and formats.
  alignas(8) uint8_t bytes[64] = {};
};

template <class T>
void set_bytes(Value& v, const T& x) {
  // Checked at compile time, so a value too large for the buffer fails to build.
  static_assert(sizeof(T) <= sizeof(v.bytes));
  std::memcpy(v.bytes, &x, sizeof(T));
  v.size = sizeof(T);
}
void set_u32(Value& v, uint32_t x) { set_bytes(v, x); }
void set_f64(Value& v, double x) { set_bytes(v, x); }
// The size is that of the CFStringRef to be written, not the length of the text.
void set_text(Value& v, const char* t) {
  v.kind = Value::Kind::String;
  v.text = t;
  v.size = sizeof(CFStringRef);
}
// Writes a pointer-sized null, which is what the icon property gives.
void set_null_ref(Value& v) {
  v.kind = Value::Kind::NullRef;
  v.size = sizeof(void*);
}
// A size of 0 is an empty list. The kind stays Bytes, so GetPropertyData copies nothing.
void set_empty(Value& v) { v.size = 0; }

// The only format the stream has: packed float linear PCM at the fixed rate, one frame per packet,
// 32 bits per channel.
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
  // With a missing or short qualifier, or one that names either allowed class, nothing is
  // filtered. For example, asking the device with kAudioStreamClassID as qualifier gives false, so
  // the stream is listed.
  if (size < sizeof(AudioClassID) || data == nullptr) return false;
  AudioClassID c;
  // Only the first class ID in the qualifier is read, through memcpy because the qualifier may be
  // unaligned.
  std::memcpy(&c, data, sizeof c);
  return c != a && c != b;
}

// What a getter is asked: the address, the qualifier, and whether the caller wants the value
// itself, not only its size (a UID translation needs its qualifier only then).
struct Query {
  // A reference to the caller's address. A Query lives only for the single getter call.
  const AudioObjectPropertyAddress& a;
  UInt32 qualSize;
  const void* qual;
  // False when only the size is asked for (GetPropertyDataSize) and true in GetPropertyData.
  bool forData;
  bool outputScope() const { return a.mScope == kAudioObjectPropertyScopeOutput; }
};

using Getter = OSStatus (*)(const Query& q, Value& v);

// Where a property exists: in every scope, or everywhere but the output scope (the device
// has no output).
enum class ScopeRule { kAny, kNotOutput };

// One property of an object: its selector, the scopes it has, and how its value is made.
// The object has exactly the properties of its table; HasProperty, the sizes and the data
// all follow from it.
struct Property {
  uint32_t selector;
  ScopeRule scope;
  // Fills the Value, or returns an error that is passed on to the host unchanged.
  Getter get;
};

constexpr OSStatus kOk = kAudioHardwareNoError;

// Getters shared by several properties and objects.
template <uint32_t kValue>
OSStatus u32(const Query&, Value& v) {
  set_u32(v, kValue);
  return kOk;
}
OSStatus empty(const Query&, Value& v) {
  set_empty(v);
  return kOk;
}
// Takes the address of a pointer constant, so the string can serve as a template argument.
template <const char* const* kText>
OSStatus text(const Query&, Value& v) {
  set_text(v, *kText);
  return kOk;
}
OSStatus element_name(const Query& q, Value& v) {
  // Element 0 is the master, and 1 and 2 are the two stereo channels.
  static const char* const kNames[] = {"Master", "Left", "Right"};
  // Elements above 2 fail only when a size or value is asked for. HasProperty matches on selector
  // and scope alone.
  if (q.a.mElement > 2) return kAudioHardwareUnknownPropertyError;
  set_text(v, kNames[q.a.mElement]);
  return kOk;
}

// Named pointer constants whose addresses text<> can take.
constexpr const char* kManufacturerText = kTiraloManufacturer;
constexpr const char* kDeviceNameText = kTiraloDeviceName;
constexpr const char* kStreamNameText = kTiraloStreamName;
constexpr const char* kDeviceUIDText = kTiraloDeviceUID;
constexpr const char* kModelUIDText = kTiraloModelUID;
constexpr const char* kSerialText = kTiraloSerialNumber;
constexpr const char* kFirmwareText = kTiraloFirmwareVersion;
constexpr const char* kEmptyText = "";

// ---- The plug-in (object 1) ----

OSStatus plugin_owned_objects(const Query& q, Value& v) {
  // Lists the device unless the qualifier asks only for some class other than a plain object or a
  // device.
  if (qualifier_names_other_class(q.qualSize, q.qual, kAudioObjectClassID, kAudioDeviceClassID))
    set_empty(v);
  else
    set_u32(v, kTiraloObjectDevice);
  return kOk;
}
OSStatus plugin_bundle_id(const Query&, Value& v) {
  set_text(v, kTiraloBundleID);
  return kOk;
}
// A size query does not need the qualifier, because the result is always the size of one
// AudioObjectID.
OSStatus plugin_translate_uid(const Query& q, Value& v) {
  AudioObjectID device = kAudioObjectUnknown;
  if (q.forData) {
    // For the value, the qualifier must hold a CFStringRef, the UID to translate.
    if (q.qual == nullptr || q.qualSize < sizeof(CFStringRef))
      return kAudioHardwareIllegalOperationError;
    CFStringRef uid;
    std::memcpy(&uid, q.qual, sizeof uid);
    // A UID that does not match gives kAudioObjectUnknown, not an error.
    if (TiraloCF_StringEquals(uid, kTiraloDeviceUID)) device = kTiraloObjectDevice;
  }
  set_u32(v, device);
  return kOk;
}

// Lookup returns the first entry with the selector, so each selector should appear once per table.
constexpr Property kPlugInProperties[] = {
    {kAudioObjectPropertyBaseClass, ScopeRule::kAny, u32<kAudioObjectClassID>},
    {kAudioObjectPropertyClass, ScopeRule::kAny, u32<kAudioPlugInClassID>},
    {kAudioObjectPropertyOwner, ScopeRule::kAny, u32<kAudioObjectUnknown>},
    {kAudioObjectPropertyManufacturer, ScopeRule::kAny, text<&kManufacturerText>},
    {kAudioObjectPropertyName, ScopeRule::kAny, text<&kDeviceNameText>},
    {kAudioObjectPropertyOwnedObjects, ScopeRule::kAny, plugin_owned_objects},
    {kAudioPlugInPropertyDeviceList, ScopeRule::kAny, u32<kTiraloObjectDevice>},
    {kAudioPlugInPropertyBoxList, ScopeRule::kAny, empty},
    {kAudioObjectPropertyControlList, ScopeRule::kAny, empty},
    {kAudioObjectPropertyCustomPropertyInfoList, ScopeRule::kAny, empty},
    {kAudioPlugInPropertyBundleID, ScopeRule::kAny, plugin_bundle_id},
    {kAudioPlugInPropertyResourceBundle, ScopeRule::kAny, text<&kEmptyText>},
    {kAudioPlugInPropertyTranslateUIDToDevice, ScopeRule::kAny, plugin_translate_uid},
};

// ---- The device (object 2) ----

OSStatus device_is_running(const Query&, Value& v) {
  // Running means at least one StartIO has not yet been matched by a StopIO.
  set_u32(v, gIOState.load() != 0 ? 1 : 0);
  return kOk;
}
OSStatus device_can_be_default(const Query& q, Value& v) {
  // The device has no output, so it can be the default only for input or global queries.
  set_u32(v, q.outputScope() ? 0 : 1);
  return kOk;
}
OSStatus device_icon(const Query&, Value& v) {
  set_null_ref(v);
  return kOk;
}
OSStatus device_nominal_rate(const Query&, Value& v) {
  set_f64(v, kTiraloSampleRate);
  return kOk;
}
OSStatus device_available_rates(const Query&, Value& v) {
  set_bytes(v, AudioValueRange{kTiraloSampleRate, kTiraloSampleRate});
  return kOk;
}
OSStatus device_buffer_size(const Query&, Value& v) {
  // A relaxed load is enough, because no other data is published together with this word.
  set_u32(v, gBufferFrameSize.load(std::memory_order_relaxed));
  return kOk;
}
OSStatus device_buffer_size_range(const Query&, Value& v) {
  set_bytes(v, AudioValueRange{double(kTiraloMinBufferFrames), double(kTiraloMaxBufferFrames)});
  return kOk;
}
OSStatus device_streams(const Query& q, Value& v) {
  // The single stream is an input stream. It is listed for the input and global scopes, and the
  // output scope gets an empty list.
  if (q.a.mScope == kAudioObjectPropertyScopeInput || q.a.mScope == kAudioObjectPropertyScopeGlobal)
    set_u32(v, kTiraloObjectStream);
  else
    set_empty(v);
  return kOk;
}
OSStatus device_owned_objects(const Query& q, Value& v) {
  // Lists the stream unless the qualifier asks only for some class other than a stream or a plain
  // object.
  if (qualifier_names_other_class(q.qualSize, q.qual, kAudioStreamClassID, kAudioObjectClassID))
    set_empty(v);
  else
    set_u32(v, kTiraloObjectStream);
  return kOk;
}
OSStatus device_stereo_channels(const Query&, Value& v) {
  // Channels 1 and 2 form the stereo pair.
  set_bytes(v, std::array<uint32_t, 2>{1, 2});
  return kOk;
}
OSStatus device_channel_layout(const Query&, Value& v) {
  // Only the stereo tag is set. The size is sizeof(AudioChannelLayout), which includes one zeroed
  // channel description.
  AudioChannelLayout layout{};
  layout.mChannelLayoutTag = kAudioChannelLayoutTag_Stereo;
  set_bytes(v, layout);
  return kOk;
}

// Only the last two entries are hidden in the output scope. Every other device property answers in
// any scope.
constexpr Property kDeviceProperties[] = {
    {kAudioObjectPropertyBaseClass, ScopeRule::kAny, u32<kAudioObjectClassID>},
    {kAudioObjectPropertyClass, ScopeRule::kAny, u32<kAudioDeviceClassID>},
    {kAudioObjectPropertyOwner, ScopeRule::kAny, u32<kTiraloObjectPlugIn>},
    {kAudioObjectPropertyName, ScopeRule::kAny, text<&kDeviceNameText>},
    {kAudioObjectPropertyModelName, ScopeRule::kAny, text<&kDeviceNameText>},
    {kAudioObjectPropertyManufacturer, ScopeRule::kAny, text<&kManufacturerText>},
    {kAudioDevicePropertyDeviceUID, ScopeRule::kAny, text<&kDeviceUIDText>},
    {kAudioDevicePropertyModelUID, ScopeRule::kAny, text<&kModelUIDText>},
    {kAudioObjectPropertySerialNumber, ScopeRule::kAny, text<&kSerialText>},
    {kAudioObjectPropertyFirmwareVersion, ScopeRule::kAny, text<&kFirmwareText>},
    {kAudioDevicePropertyConfigurationApplication, ScopeRule::kAny, text<&kEmptyText>},
    {kAudioDevicePropertyIcon, ScopeRule::kAny, device_icon},
    {kAudioObjectPropertyElementName, ScopeRule::kAny, element_name},
    {kAudioDevicePropertyTransportType, ScopeRule::kAny, u32<kAudioDeviceTransportTypeVirtual>},
    {kAudioDevicePropertyRelatedDevices, ScopeRule::kAny, u32<kTiraloObjectDevice>},
    {kAudioDevicePropertyClockDomain, ScopeRule::kAny, u32<0>},
    {kAudioDevicePropertyClockAlgorithm, ScopeRule::kAny, u32<0>},
    {kAudioDevicePropertyClockIsStable, ScopeRule::kAny, u32<1>},
    {kAudioDevicePropertyDeviceIsAlive, ScopeRule::kAny, u32<1>},
    {kAudioDevicePropertyDeviceIsRunning, ScopeRule::kAny, device_is_running},
    {kAudioDevicePropertyDeviceCanBeDefaultDevice, ScopeRule::kAny, device_can_be_default},
    {kAudioDevicePropertyDeviceCanBeDefaultSystemDevice, ScopeRule::kAny, device_can_be_default},
    {kAudioDevicePropertyIsHidden, ScopeRule::kAny, u32<0>},
    {kAudioObjectPropertyIdentify, ScopeRule::kAny, u32<0>},
    {kAudioDevicePropertyLatency, ScopeRule::kAny, u32<0>},
    {kAudioDevicePropertySafetyOffset, ScopeRule::kAny, u32<0>},
    {kAudioDevicePropertyZeroTimeStampPeriod, ScopeRule::kAny, u32<kTiraloZeroTimeStampPeriod>},
    {kAudioDevicePropertyVbsz, ScopeRule::kAny, u32<1>},
    {kAudioDevicePropertyNominalSampleRate, ScopeRule::kAny, device_nominal_rate},
    {kAudioDevicePropertyAvailableNominalSampleRates, ScopeRule::kAny, device_available_rates},
    {kAudioDevicePropertyBufferFrameSize, ScopeRule::kAny, device_buffer_size},
    {kAudioDevicePropertyBufferFrameSizeRange, ScopeRule::kAny, device_buffer_size_range},
    {kAudioDevicePropertyStreams, ScopeRule::kAny, device_streams},
    {kAudioObjectPropertyOwnedObjects, ScopeRule::kAny, device_owned_objects},
    {kAudioObjectPropertyControlList, ScopeRule::kAny, empty},
    {kAudioObjectPropertyCustomPropertyInfoList, ScopeRule::kAny, empty},
    {kAudioDevicePropertyPreferredChannelsForStereo, ScopeRule::kNotOutput, device_stereo_channels},
    {kAudioDevicePropertyPreferredChannelLayout, ScopeRule::kNotOutput, device_channel_layout},
};

// ---- The stream (object 3) ----

OSStatus stream_format_value(const Query&, Value& v) {
  set_bytes(v, stream_format());
  return kOk;
}
OSStatus stream_ranged_formats(const Query&, Value& v) {
  // The only available format, with its rate range pinned to the one fixed rate.
  set_bytes(v,
            AudioStreamRangedDescription{stream_format(), {kTiraloSampleRate, kTiraloSampleRate}});
  return kOk;
}

// The stream's properties, looked up in the same way as the plug-in's and the device's.
constexpr Property kStreamProperties[] = {
    {kAudioObjectPropertyBaseClass, ScopeRule::kAny, u32<kAudioObjectClassID>},
    {kAudioObjectPropertyClass, ScopeRule::kAny, u32<kAudioStreamClassID>},
    {kAudioObjectPropertyOwner, ScopeRule::kAny, u32<kTiraloObjectDevice>},
    {kAudioObjectPropertyName, ScopeRule::kAny, text<&kStreamNameText>},
    {kAudioObjectPropertyManufacturer, ScopeRule::kAny, text<&kManufacturerText>},
    {kAudioObjectPropertyElementName, ScopeRule::kAny, element_name},
    {kAudioStreamPropertyIsActive, ScopeRule::kAny, u32<1>},
    {kAudioStreamPropertyDirection, ScopeRule::kAny, u32<1>},
    {kAudioStreamPropertyStartingChannel, ScopeRule::kAny, u32<1>},
    {kAudioStreamPropertyTerminalType, ScopeRule::kAny, u32<kAudioStreamTerminalTypeMicrophone>},
    {kAudioStreamPropertyLatency, ScopeRule::kAny, u32<0>},
    {kAudioStreamPropertyVirtualFormat, ScopeRule::kAny, stream_format_value},
    {kAudioStreamPropertyPhysicalFormat, ScopeRule::kAny, stream_format_value},
    {kAudioStreamPropertyAvailableVirtualFormats, ScopeRule::kAny, stream_ranged_formats},
    {kAudioStreamPropertyAvailablePhysicalFormats, ScopeRule::kAny, stream_ranged_formats},
    {kAudioObjectPropertyOwnedObjects, ScopeRule::kAny, empty},
    {kAudioObjectPropertyControlList, ScopeRule::kAny, empty},
    {kAudioObjectPropertyCustomPropertyInfoList, ScopeRule::kAny, empty},
};

// ---- Lookup ----

bool valid_object(AudioObjectID id) {
  // Exactly three objects exist: the plug-in, the device and the stream.
  return id == kTiraloObjectPlugIn || id == kTiraloObjectDevice || id == kTiraloObjectStream;
}

// The property of object id at address a, or null when the object has none there.
const Property* find_property(AudioObjectID id, const AudioObjectPropertyAddress& a) {
  // Matches on selector and scope rule only, never on the element.
  auto find = [&](const auto& table) -> const Property* {
    for (const Property& p : table) {
      if (p.selector != a.mSelector) continue;
      // A kNotOutput entry asked for in the output scope counts as absent, and the search does not
      // go on.
      if (p.scope == ScopeRule::kNotOutput && a.mScope == kAudioObjectPropertyScopeOutput)
        return nullptr;
      return &p;
    }
    return nullptr;
  };
  switch (id) {
    case kTiraloObjectPlugIn:
      return find(kPlugInProperties);
    case kTiraloObjectDevice:
      return find(kDeviceProperties);
    case kTiraloObjectStream:
      return find(kStreamProperties);
    default:
      return nullptr;
  }
}

bool object_has(AudioObjectID id, const AudioObjectPropertyAddress& a) {
  return find_property(id, a) != nullptr;
}

// Invalid objects are caught first, so an unknown object gives BadObject rather than
// UnknownProperty.
OSStatus property_value(AudioObjectID id, const AudioObjectPropertyAddress& a, UInt32 qualSize,
                        const void* qual, bool forData, Value& v) {
  if (!valid_object(id)) return kAudioHardwareBadObjectError;
  const Property* p = find_property(id, a);
  if (p == nullptr) return kAudioHardwareUnknownPropertyError;
  return p->get(Query{a, qualSize, qual, forData}, v);
}

}  // namespace

Boolean TiraloDriver_HasProperty(AudioServerPlugInDriverRef, AudioObjectID inObjectID, pid_t,
                                 const AudioObjectPropertyAddress* inAddress) {
  // A null address means the object has no such property.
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
  // Calls the getter with forData false, so the UID translation answers without reading its
  // qualifier.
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
  // The caller's buffer must hold the whole value; a u32 needs 4 bytes and a string needs one
  // CFStringRef.
  if (inDataSize < v.size) return kAudioHardwareBadPropertySizeError;
  switch (v.kind) {
    case Value::Kind::Bytes:
      std::memcpy(outData, v.bytes, v.size);
      break;
    case Value::Kind::String: {
      // A new CFString is made on each call; the caller owns it and releases it.
      CFStringRef s = TiraloCF_StringCreate(v.text);  // retained; the caller releases it
      // If the string cannot be created, nothing is written and outDataSize stays unchanged.
      if (s == nullptr) return status::kUnspecified;
      std::memcpy(outData, &s, sizeof s);
      break;
    }
    case Value::Kind::NullRef: {
      const void* none = nullptr;
      // Writes a null reference of pointer size.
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
  // Checks for null before the object, so a null address or value fails before the object ID is
  // checked.
  if (inAddress == nullptr || inData == nullptr) return kAudioHardwareIllegalOperationError;
  if (!valid_object(inObjectID)) return kAudioHardwareBadObjectError;
  if (inObjectID == kTiraloObjectDevice &&
      inAddress->mSelector == kAudioDevicePropertyBufferFrameSize) {
    // Needs at least 4 bytes, and reads only the first 4 of a larger value.
    if (inDataSize < sizeof(uint32_t)) return kAudioHardwareBadPropertySizeError;
    uint32_t frames;
    std::memcpy(&frames, inData, sizeof frames);
    if (!buffer_size_in_range(frames)) return kAudioHardwareIllegalOperationError;
    AudioServerPlugInHostRef host = gHost.load();
    // Goes through the host, with the frame count as the change information. For example, 512
    // frames is passed as (void*)512 and decoded again in PerformDeviceConfigurationChange.
    if (host != nullptr && host->RequestDeviceConfigurationChange != nullptr) {
      return host->RequestDeviceConfigurationChange(host, kTiraloObjectDevice,
                                                    kTiraloChangeActionBufferSize,
                                                    reinterpret_cast<void*>(uintptr_t(frames)));
    }
    // With no way to request a change, the size is stored directly and no property change is
    // announced.
    gBufferFrameSize.store(frames);
    return kAudioHardwareNoError;
  }
  // A property that exists but cannot be set gives UnsupportedOperation, and a missing one gives
  // UnknownProperty.
  if (object_has(inObjectID, *inAddress)) return kAudioHardwareUnsupportedOperationError;
  return kAudioHardwareUnknownPropertyError;
}

}  // namespace tiralo
