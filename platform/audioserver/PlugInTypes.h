// The audio-server plug-in interface as TiraloRemote and its hosts see it: the driver's
// function table, the host's call-back table and the value types that cross between them.
// Written from what the driver needs; layouts follow the audio server's conventions
// (COM-style tables, packed property values) so a host can load any driver built this way.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "platform/audioserver/CoreFoundationLite.h"

extern "C" {

using OSStatus = int32_t;
using HRESULT = int32_t;
using ULONG = uint32_t;
using Boolean = uint8_t;
using Float32 = float;
using Float64 = double;
using UInt32 = uint32_t;
using UInt64 = uint64_t;
using AudioObjectID = uint32_t;
using AudioClassID = uint32_t;
using AudioObjectPropertySelector = uint32_t;
using AudioObjectPropertyScope = uint32_t;
using AudioObjectPropertyElement = uint32_t;
using LPVOID = void*;
using REFIID = CFUUIDBytes;

// Names one property: the selector picks it, the scope picks global, input or output, and the
// element picks a part, 0 being the main one. Three 32-bit fields with no padding make 12 bytes,
// as the asserts at the end check.
struct AudioObjectPropertyAddress {
  AudioObjectPropertySelector mSelector;
  AudioObjectPropertyScope mScope;
  AudioObjectPropertyElement mElement;
};

// Two doubles make 16 bytes; in AudioStreamRangedDescription this range holds the sample-rate
// bounds.
struct AudioValueRange {
  Float64 mMinimum;
  Float64 mMaximum;
};

// One double and eight 32-bit fields make 8 + 8 × 4 = 40 bytes with no padding.
// LoadedDriver::getFormat reads this as one fixed-size value and rejects a value of any other
// size.
struct AudioStreamBasicDescription {
  Float64 mSampleRate;
  UInt32 mFormatID;
  UInt32 mFormatFlags;
  UInt32 mBytesPerPacket;
  UInt32 mFramesPerPacket;
  UInt32 mBytesPerFrame;
  UInt32 mChannelsPerFrame;
  UInt32 mBitsPerChannel;
  // This fills the four bytes that would otherwise be tail padding, so all 40 bytes are named
  // fields.
  UInt32 mReserved;
};

// 40 + 16 = 56 bytes; both parts are 8-aligned, so nothing is inserted between them.
struct AudioStreamRangedDescription {
  AudioStreamBasicDescription mFormat;
  AudioValueRange mSampleRateRange;
};

// Two 32-bit fields and three floats make 20 bytes per description.
struct AudioChannelDescription {
  UInt32 mChannelLabel;
  UInt32 mChannelFlags;
  Float32 mCoordinates[3];
};

struct AudioChannelLayout {
  UInt32 mChannelLayoutTag;
  UInt32 mChannelBitmap;
  UInt32 mNumberChannelDescriptions;
  // This is a one-element trailing array whose real count is in mNumberChannelDescriptions. A
  // layout with n descriptions takes 12 + 20 × n bytes, so sizeof (32) fits exactly one and a
  // layout with 3 descriptions needs 72.
  AudioChannelDescription mChannelDescriptions[1];
};

// Two 16-bit, three 32-bit and four 16-bit fields make 4 + 12 + 8 = 24 bytes, and the 32-bit
// fields land at offset 4, so no padding is needed.
struct SMPTETime {
  int16_t mSubframes;
  int16_t mSubframeDivisor;
  UInt32 mCounter;
  UInt32 mType;
  UInt32 mFlags;
  int16_t mHours;
  int16_t mMinutes;
  int16_t mSeconds;
  int16_t mFrames;
};

// Four 8-byte fields, the 24-byte SMPTETime at offset 32 and two 32-bit fields at 56 and 60 make
// 64 bytes.
struct AudioTimeStamp {
  Float64 mSampleTime;
  UInt64 mHostTime;
  Float64 mRateScalar;
  UInt64 mWordClockTime;
  SMPTETime mSMPTETime;
  UInt32 mFlags;
  UInt32 mReserved;
};

// Who is doing IO: one entry per client process of a device.
struct AudioServerPlugInClientInfo {
  UInt32 mClientID;
  pid_t mProcessID;
  Boolean mIsNativeEndian;
  // This is a CoreFoundationLite string held as a bare pointer; the struct itself neither retains
  // nor releases it.
  CFStringRef mBundleID;
};

// Timing of one IO cycle, handed to every IO operation of the cycle.
struct AudioServerPlugInIOCycleInfo {
  UInt64 mIOCycleCounter;
  // Four bytes of padding follow this field because AudioTimeStamp is 8-aligned. mCurrentTime
  // therefore starts at offset 16, and the struct comes to 16 + 5 × 64 = 336 bytes.
  UInt32 mNominalIOBufferFrameSize;
  AudioTimeStamp mCurrentTime;
  AudioTimeStamp mInputTime;
  AudioTimeStamp mOutputTime;
  AudioTimeStamp mMainHostTicksPerFrame;  // unused by this driver; keeps the host's layout
  AudioTimeStamp mDeviceHostTicksPerFrame;
};

// Declared ahead so the Ref alias exists for the table's own entries, each of which takes the host
// reference first.
struct AudioServerPlugInHostInterface;
using AudioServerPlugInHostRef = const AudioServerPlugInHostInterface*;

// Entries the host offers the driver; any may be null.
struct AudioServerPlugInHostInterface {
  // inAddresses points at inNumberAddresses consecutive addresses; with 2, it covers 24 bytes.
  OSStatus (*PropertiesChanged)(AudioServerPlugInHostRef inHost, AudioObjectID inObjectID,
                                UInt32 inNumberAddresses,
                                const AudioObjectPropertyAddress* inAddresses);
  // Storage is keyed by a CoreFoundationLite string, and the stored value comes back through
  // outData.
  OSStatus (*CopyFromStorage)(AudioServerPlugInHostRef inHost, CFStringRef inKey,
                              CFTypeRef* outData);
  OSStatus (*WriteToStorage)(AudioServerPlugInHostRef inHost, CFStringRef inKey, CFTypeRef inData);
  OSStatus (*DeleteFromStorage)(AudioServerPlugInHostRef inHost, CFStringRef inKey);
  // Asks the host to stop IO and call PerformDeviceConfigurationChange with the same
  // action and info once it is safe to change the device.
  OSStatus (*RequestDeviceConfigurationChange)(AudioServerPlugInHostRef inHost,
                                               AudioObjectID inDeviceObjectID,
                                               UInt64 inChangeAction, void* inChangeInfo);
};

// The driver reference is a pointer to a pointer to this table, so a call reads
// (*driver)->Entry(driver, ...), as LoadedDriver does.
struct AudioServerPlugInDriverInterface;
using AudioServerPlugInDriverRef = AudioServerPlugInDriverInterface**;

// The driver object: a table of entry points, in this order. The first entry is reserved
// (the COM layout keeps a slot there).
struct AudioServerPlugInDriverInterface {
  // This slot occupies offset 0, so QueryInterface sits one pointer in, which the asserts at the
  // end check.
  void* _reserved;
  // The first three entries take void* rather than the driver reference; LoadedDriver passes the
  // factory's object there as a plain pointer. REFIID is the 16-byte CFUUIDBytes, passed by value.
  HRESULT (*QueryInterface)(void* inDriver, REFIID inUUID, LPVOID* outInterface);
  ULONG (*AddRef)(void* inDriver);
  ULONG (*Release)(void* inDriver);
  // LoadedDriver::load calls this once, after QueryInterface, and treats any nonzero status as a
  // failed load.
  OSStatus (*Initialize)(AudioServerPlugInDriverRef inDriver, AudioServerPlugInHostRef inHost);
  OSStatus (*CreateDevice)(AudioServerPlugInDriverRef inDriver, CFDictionaryRef inDescription,
                           const AudioServerPlugInClientInfo* inClientInfo,
                           AudioObjectID* outDeviceObjectID);
  OSStatus (*DestroyDevice)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID);
  OSStatus (*AddDeviceClient)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                              const AudioServerPlugInClientInfo* inClientInfo);
  OSStatus (*RemoveDeviceClient)(AudioServerPlugInDriverRef inDriver,
                                 AudioObjectID inDeviceObjectID,
                                 const AudioServerPlugInClientInfo* inClientInfo);
  OSStatus (*PerformDeviceConfigurationChange)(AudioServerPlugInDriverRef inDriver,
                                               AudioObjectID inDeviceObjectID,
                                               UInt64 inChangeAction, void* inChangeInfo);
  OSStatus (*AbortDeviceConfigurationChange)(AudioServerPlugInDriverRef inDriver,
                                             AudioObjectID inDeviceObjectID, UInt64 inChangeAction,
                                             void* inChangeInfo);
  // This entry answers with a Boolean instead of a status, so it has no way to report an error.
  Boolean (*HasProperty)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                         pid_t inClientProcessID, const AudioObjectPropertyAddress* inAddress);
  OSStatus (*IsPropertySettable)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                                 pid_t inClientProcessID,
                                 const AudioObjectPropertyAddress* inAddress,
                                 Boolean* outIsSettable);
  // Gives a property's byte size so the caller can allocate before GetPropertyData. A qualifier
  // size of 0 with a null pointer means no qualifier, which is what LoadedDriver passes.
  OSStatus (*GetPropertyDataSize)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                                  pid_t inClientProcessID,
                                  const AudioObjectPropertyAddress* inAddress,
                                  UInt32 inQualifierDataSize, const void* inQualifierData,
                                  UInt32* outDataSize);
  // inDataSize is the room in outData and outDataSize the bytes written. LoadedDriver compares the
  // written size with sizeof for fixed values and divides it by 4 for ID lists.
  OSStatus (*GetPropertyData)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                              pid_t inClientProcessID, const AudioObjectPropertyAddress* inAddress,
                              UInt32 inQualifierDataSize, const void* inQualifierData,
                              UInt32 inDataSize, UInt32* outDataSize, void* outData);
  OSStatus (*SetPropertyData)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                              pid_t inClientProcessID, const AudioObjectPropertyAddress* inAddress,
                              UInt32 inQualifierDataSize, const void* inQualifierData,
                              UInt32 inDataSize, const void* inData);
  OSStatus (*StartIO)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                      UInt32 inClientID);
  OSStatus (*StopIO)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                     UInt32 inClientID);
  // Three results come back through separate pointers: a sample time, a host time and a seed.
  OSStatus (*GetZeroTimeStamp)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                               UInt32 inClientID, Float64* outSampleTime, UInt64* outHostTime,
                               UInt64* outSeed);
  // Two Boolean answers come back through pointers, about the operation named by a UInt32
  // inOperationID.
  OSStatus (*WillDoIOOperation)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                UInt32 inClientID, UInt32 inOperationID, Boolean* outWillDo,
                                Boolean* outWillDoInPlace);
  OSStatus (*BeginIOOperation)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                               UInt32 inClientID, UInt32 inOperationID, UInt32 inIOBufferFrameSize,
                               const AudioServerPlugInIOCycleInfo* inIOCycleInfo);
  // This is the only IO entry that also takes a stream ID and two buffers; Begin and End take the
  // same cycle info without them.
  OSStatus (*DoIOOperation)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                            AudioObjectID inStreamObjectID, UInt32 inClientID, UInt32 inOperationID,
                            UInt32 inIOBufferFrameSize,
                            const AudioServerPlugInIOCycleInfo* inIOCycleInfo, void* ioMainBuffer,
                            void* ioSecondaryBuffer);
  // This is the last entry, 22 pointers from the start, so the table has 23 slots in all.
  OSStatus (*EndIOOperation)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                             UInt32 inClientID, UInt32 inOperationID, UInt32 inIOBufferFrameSize,
                             const AudioServerPlugInIOCycleInfo* inIOCycleInfo);
};

// The factory a bundle exports: returns the driver reference for the plug-in type, else null.
using TiraloPlugInFactory = void* (*)(CFAllocatorRef inAllocator, CFUUIDRef inRequestedTypeUUID);

}  // extern "C"

// These asserts pin the layouts the driver and host share, so moving a field or changing a type
// fails the build instead of misreading values across the boundary.
static_assert(sizeof(AudioObjectPropertyAddress) == 12);
static_assert(sizeof(AudioValueRange) == 16);
static_assert(sizeof(AudioStreamBasicDescription) == 40);
static_assert(sizeof(AudioStreamRangedDescription) == 56);
static_assert(sizeof(AudioChannelLayout) == 32);
static_assert(offsetof(AudioServerPlugInDriverInterface, QueryInterface) == sizeof(void*));
// Together with the previous assert, this fixes both ends of the table: inserting or removing any
// entry after QueryInterface moves EndIOOperation off 22 × sizeof(void*).
static_assert(offsetof(AudioServerPlugInDriverInterface, EndIOOperation) == 22 * sizeof(void*));

// Constants of the interface: selectors, scopes, classes, statuses and identifiers.
namespace tiralo::plugin {

// Packs four characters big-endian with the first in the top byte, so fcc("abcd") is 0x61626364.
// The array reference admits only four-character literals (five with the NUL), which is why a
// three-letter code needs a trailing space. The uint8_t casts stop bytes of 0x80 and above from
// sign-extending.
constexpr uint32_t fcc(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
         (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}

// Statuses.
constexpr HRESULT kE_NOINTERFACE = HRESULT(0x80000004u);
// These are built from unsigned hex by a cast, so they are negative as int32_t: 0x80000005 becomes
// -2147483643.
constexpr HRESULT kE_POINTER = HRESULT(0x80000005u);

// Objects and classes.
constexpr AudioObjectID kAudioObjectUnknown = 0;
// 0 is the unknown object and 1 is the plug-in object, so those two IDs are taken.
constexpr AudioObjectID kAudioObjectPlugInObject = 1;
constexpr AudioClassID kAudioObjectClassID = fcc("aobj");
constexpr AudioClassID kAudioPlugInClassID = fcc("aplg");
constexpr AudioClassID kAudioDeviceClassID = fcc("adev");
constexpr AudioClassID kAudioStreamClassID = fcc("astr");

// Scopes and elements.
constexpr uint32_t kAudioObjectPropertyScopeGlobal = fcc("glob");
// Scopes are fcc codes that go in the middle field of an AudioObjectPropertyAddress.
constexpr uint32_t kAudioObjectPropertyScopeInput = fcc("inpt");
constexpr uint32_t kAudioObjectPropertyScopeOutput = fcc("outp");
// This is element 0, the element getF64, getIDs and getFormat pass.
constexpr uint32_t kAudioObjectPropertyElementMain = 0;

// Every object.
constexpr uint32_t kAudioObjectPropertyBaseClass = fcc("bcls");
constexpr uint32_t kAudioObjectPropertyClass = fcc("clas");
constexpr uint32_t kAudioObjectPropertyOwner = fcc("stdv");
constexpr uint32_t kAudioObjectPropertyName = fcc("lnam");
constexpr uint32_t kAudioObjectPropertyModelName = fcc("lmod");
constexpr uint32_t kAudioObjectPropertyManufacturer = fcc("lmak");
constexpr uint32_t kAudioObjectPropertyElementName = fcc("lchn");
constexpr uint32_t kAudioObjectPropertyOwnedObjects = fcc("ownd");
constexpr uint32_t kAudioObjectPropertyIdentify = fcc("iden");
constexpr uint32_t kAudioObjectPropertySerialNumber = fcc("snum");
constexpr uint32_t kAudioObjectPropertyFirmwareVersion = fcc("fwvn");
constexpr uint32_t kAudioObjectPropertyControlList = fcc("ctrl");
constexpr uint32_t kAudioObjectPropertyCustomPropertyInfoList = fcc("cust");

// Plug-in.
constexpr uint32_t kAudioPlugInPropertyDeviceList = fcc("dev#");
constexpr uint32_t kAudioPlugInPropertyBoxList = fcc("box#");
constexpr uint32_t kAudioPlugInPropertyBundleID = fcc("piid");
constexpr uint32_t kAudioPlugInPropertyResourceBundle = fcc("rsrc");
constexpr uint32_t kAudioPlugInPropertyTranslateUIDToDevice = fcc("uidd");

// Device.
constexpr uint32_t kAudioDevicePropertyDeviceUID = fcc("uid ");
constexpr uint32_t kAudioDevicePropertyModelUID = fcc("muid");
constexpr uint32_t kAudioDevicePropertyConfigurationApplication = fcc("capp");
constexpr uint32_t kAudioDevicePropertyIcon = fcc("icon");
constexpr uint32_t kAudioDevicePropertyTransportType = fcc("tran");
constexpr uint32_t kAudioDevicePropertyRelatedDevices = fcc("akin");
constexpr uint32_t kAudioDevicePropertyClockDomain = fcc("clkd");
constexpr uint32_t kAudioDevicePropertyClockAlgorithm = fcc("clim");
constexpr uint32_t kAudioDevicePropertyClockIsStable = fcc("cstb");
constexpr uint32_t kAudioDevicePropertyDeviceIsAlive = fcc("livn");
constexpr uint32_t kAudioDevicePropertyDeviceIsRunning = fcc("goin");
constexpr uint32_t kAudioDevicePropertyDeviceCanBeDefaultDevice = fcc("dflt");
constexpr uint32_t kAudioDevicePropertyDeviceCanBeDefaultSystemDevice = fcc("sflt");
constexpr uint32_t kAudioDevicePropertyIsHidden = fcc("hidn");
constexpr uint32_t kAudioDevicePropertyLatency = fcc("ltnc");
constexpr uint32_t kAudioDevicePropertySafetyOffset = fcc("saft");
constexpr uint32_t kAudioDevicePropertyZeroTimeStampPeriod = fcc("ring");
constexpr uint32_t kAudioDevicePropertyNominalSampleRate = fcc("nsrt");
constexpr uint32_t kAudioDevicePropertyAvailableNominalSampleRates = fcc("nsr#");
constexpr uint32_t kAudioDevicePropertyBufferFrameSize = fcc("fsiz");
constexpr uint32_t kAudioDevicePropertyBufferFrameSizeRange = fcc("fsz#");
constexpr uint32_t kAudioDevicePropertyStreams = fcc("stm#");
constexpr uint32_t kAudioDevicePropertyPreferredChannelsForStereo = fcc("dch2");
constexpr uint32_t kAudioDevicePropertyPreferredChannelLayout = fcc("srnd");
constexpr uint32_t kAudioDevicePropertyVbsz = fcc("vbsz");

// Stream.
constexpr uint32_t kAudioStreamPropertyIsActive = fcc("sact");
constexpr uint32_t kAudioStreamPropertyDirection = fcc("sdir");
constexpr uint32_t kAudioStreamPropertyStartingChannel = fcc("schn");
constexpr uint32_t kAudioStreamPropertyTerminalType = fcc("term");
// This shares its code with kAudioDevicePropertyLatency, so the selector alone does not tell the
// two apart; the object it is asked of does.
constexpr uint32_t kAudioStreamPropertyLatency = fcc("ltnc");
// LoadedDriver::getFormat reads this in global scope, element 0, as a 40-byte
// AudioStreamBasicDescription.
constexpr uint32_t kAudioStreamPropertyVirtualFormat = fcc("sfmt");
constexpr uint32_t kAudioStreamPropertyPhysicalFormat = fcc("pft ");
constexpr uint32_t kAudioStreamPropertyAvailableVirtualFormats = fcc("sfma");
constexpr uint32_t kAudioStreamPropertyAvailablePhysicalFormats = fcc("pfta");

// Values.
constexpr uint32_t kAudioDeviceTransportTypeVirtual = fcc("virt");
constexpr uint32_t kAudioStreamTerminalTypeMicrophone = fcc("micr");
constexpr uint32_t kAudioFormatLinearPCM = fcc("lpcm");
// Flags are single bits combined with |, so IsFloat | IsPacked is 1 | 8 = 9.
constexpr uint32_t kAudioFormatFlagIsFloat = 1u << 0;
constexpr uint32_t kAudioFormatFlagIsPacked = 1u << 3;
// (101 << 16) | 2 evaluates to 0x00650002, which is 6619138.
constexpr uint32_t kAudioChannelLayoutTag_Stereo = (101u << 16) | 2u;

// IO operations.
constexpr uint32_t kAudioServerPlugInIOOperationThread = fcc("thrd");
// These are UInt32 codes of the kind the IO entries of the driver table take as inOperationID.
constexpr uint32_t kAudioServerPlugInIOOperationCycle = fcc("cycl");
constexpr uint32_t kAudioServerPlugInIOOperationReadInput = fcc("read");
constexpr uint32_t kAudioServerPlugInIOOperationConvertInput = fcc("cinp");
constexpr uint32_t kAudioServerPlugInIOOperationProcessInput = fcc("pinp");
constexpr uint32_t kAudioServerPlugInIOOperationProcessOutput = fcc("pout");
constexpr uint32_t kAudioServerPlugInIOOperationMixOutput = fcc("mixo");
constexpr uint32_t kAudioServerPlugInIOOperationWriteMix = fcc("rite");

// Interface identifiers.
constexpr CFUUIDBytes kAudioServerPlugInTypeUUID = {0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A,
                                                    0xB9, 0x85, 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB};
// LoadedDriver::load passes this identifier by value to QueryInterface, while the type identifier
// above goes to the factory wrapped in a CFUUIDRef.
constexpr CFUUIDBytes kAudioServerPlugInDriverInterfaceUUID = {
    0xEE, 0xA5, 0x77, 0x3D, 0xCC, 0x43, 0x49, 0xF1, 0x8E, 0x00, 0x8F, 0x96, 0xE7, 0xD2, 0x3B, 0x17};
// Identifiers are 16 plain bytes, so TiraloCF_UUIDBytesEqual compares them with a single memcmp.
constexpr CFUUIDBytes IUnknownUUID = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                      0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

}  // namespace tiralo::plugin
