// The driver's object model as a host sees it through the function table: every property of
// the three objects with its size and value, and the status codes of the property entries.
#include <cstring>

#include "DriverTestSupport.h"

namespace tiralo::drivertest {
namespace {

// Short names for the three scopes, so the case table below stays one call per line; every helper
// that takes a scope defaults to global.
constexpr uint32_t kGlob = kAudioObjectPropertyScopeGlobal;
constexpr uint32_t kIn = kAudioObjectPropertyScopeInput;
constexpr uint32_t kOut = kAudioObjectPropertyScopeOutput;

// Chooses how EveryListedPropertyHasItsSizeAndValue decodes the bytes GetPropertyData wrote: each
// kind maps to one branch of its switch. Empty means zero bytes and an untouched buffer, and
// NullRef means a pointer-sized value that must be null.
enum class Kind { U32, F64, Text, NullRef, Empty, Range, Format, RangedFormat, Pair, Layout };

// One expected property answer: the address to ask (object, selector, scope, element), the
// decoding kind, the byte size both size and data calls must report, and the expected value in the
// field that kind reads: u32, f64, text, or lo and hi for ranges. Fields a kind does not read keep
// their defaults.
struct Case {
  AudioObjectID object;
  uint32_t selector;
  uint32_t scope;
  uint32_t element;
  Kind kind;
  uint32_t size;
  uint32_t u32 = 0;
  double f64 = 0;
  const char* text = nullptr;
  double lo = 0, hi = 0;
};

// Builds the failure tag "object/selector/scope/element", with selector and scope rendered by
// fourcc_text, so a failing case names its exact address.
std::string Label(const Case& c) {
  return std::to_string(c.object) + "/" + fourcc_text(c.selector) + "/" + fourcc_text(c.scope) +
         "/" + std::to_string(c.element);
}

// A 4-byte unsigned case at element 0; the scope parameter lets the device table ask the same
// selector in input and output scope.
Case U(AudioObjectID o, uint32_t sel, uint32_t v, uint32_t scope = kGlob) {
  return {o, sel, scope, 0, Kind::U32, 4, v};
}
// A string case: 8 bytes, the pointer the test reads back as a CFStringRef. The element parameter
// lets per-channel element names be listed, such as "Left" at element 1.
Case T(AudioObjectID o, uint32_t sel, const char* text, uint32_t element = 0) {
  return {o, sel, kGlob, element, Kind::Text, 8, 0, 0, text};
}
// A case whose expected size is 0, so the test checks that nothing was written.
Case E(AudioObjectID o, uint32_t sel, uint32_t scope = kGlob) {
  return {o, sel, scope, 0, Kind::Empty, 0};
}
// A case whose value is checked by a fixed switch branch (formats, pairs, layout, null ref) or by
// the lo and hi range bounds; the caller supplies the size.
Case K(AudioObjectID o, uint32_t sel, Kind kind, uint32_t size, double lo = 0, double hi = 0,
       uint32_t scope = kGlob) {
  return {o, sel, scope, 0, kind, size, 0, 0, nullptr, lo, hi};
}

// Comes from the build, so the plug-in's bundle ID case compares against whatever bundle the tests
// were built with.
const char* const kBundle = TIRALO_TEST_BUNDLE_ID;

// Built once on first call as a function-local static and shared by the value test and the
// short-buffer test. The owner values show the chain: object 1 owns 2 and 2 owns 3. The device's
// output-scope stream list is empty and it cannot be the default output, so only input is offered.
const std::vector<Case>& AllCases() {
  static const std::vector<Case> cases = {
      // Plug-in.
      U(1, kAudioObjectPropertyBaseClass, kAudioObjectClassID),
      U(1, kAudioObjectPropertyClass, kAudioPlugInClassID),
      U(1, kAudioObjectPropertyOwner, 0),
      T(1, kAudioObjectPropertyManufacturer, "Tiralo"),
      T(1, kAudioObjectPropertyName, "Tiralo Remote"),
      U(1, kAudioObjectPropertyOwnedObjects, 2),
      U(1, kAudioPlugInPropertyDeviceList, 2),
      E(1, kAudioPlugInPropertyBoxList),
      E(1, kAudioObjectPropertyControlList),
      E(1, kAudioObjectPropertyCustomPropertyInfoList),
      T(1, kAudioPlugInPropertyBundleID, kBundle),
      T(1, kAudioPlugInPropertyResourceBundle, ""),
      // Device.
      U(2, kAudioObjectPropertyBaseClass, kAudioObjectClassID),
      U(2, kAudioObjectPropertyClass, kAudioDeviceClassID),
      U(2, kAudioObjectPropertyOwner, 1),
      T(2, kAudioObjectPropertyName, "Tiralo Remote"),
      T(2, kAudioObjectPropertyModelName, "Tiralo Remote"),
      T(2, kAudioObjectPropertyManufacturer, "Tiralo"),
      T(2, kAudioDevicePropertyDeviceUID, "Tiralo_Remote_Audio_Device_UID"),
      T(2, kAudioDevicePropertyModelUID, "Tiralo_Remote_Audio_Model_UID"),
      T(2, kAudioObjectPropertySerialNumber, "Tiralo Remote 1.0"),
      T(2, kAudioObjectPropertyFirmwareVersion, "1.0"),
      T(2, kAudioDevicePropertyConfigurationApplication, ""),
      K(2, kAudioDevicePropertyIcon, Kind::NullRef, 8),
      T(2, kAudioObjectPropertyElementName, "Master", 0),
      T(2, kAudioObjectPropertyElementName, "Left", 1),
      T(2, kAudioObjectPropertyElementName, "Right", 2),
      U(2, kAudioDevicePropertyTransportType, kAudioDeviceTransportTypeVirtual),
      U(2, kAudioDevicePropertyRelatedDevices, 2),
      U(2, kAudioDevicePropertyClockDomain, 0),
      U(2, kAudioDevicePropertyClockAlgorithm, 0),
      U(2, kAudioDevicePropertyClockIsStable, 1),
      U(2, kAudioDevicePropertyDeviceIsAlive, 1),
      U(2, kAudioDevicePropertyDeviceIsRunning, 0),
      U(2, kAudioDevicePropertyDeviceCanBeDefaultDevice, 1),
      U(2, kAudioDevicePropertyDeviceCanBeDefaultDevice, 1, kIn),
      U(2, kAudioDevicePropertyDeviceCanBeDefaultDevice, 0, kOut),
      U(2, kAudioDevicePropertyDeviceCanBeDefaultSystemDevice, 1),
      U(2, kAudioDevicePropertyDeviceCanBeDefaultSystemDevice, 0, kOut),
      U(2, kAudioDevicePropertyIsHidden, 0),
      U(2, kAudioObjectPropertyIdentify, 0),
      U(2, kAudioDevicePropertyLatency, 0),
      U(2, kAudioDevicePropertySafetyOffset, 0),
      U(2, kAudioDevicePropertyZeroTimeStampPeriod, 4096),
      U(2, fourcc("vbsz"), 1),
      {2, kAudioDevicePropertyNominalSampleRate, kGlob, 0, Kind::F64, 8, 0, 48000.0},
      K(2, kAudioDevicePropertyAvailableNominalSampleRates, Kind::Range, 16, 48000.0, 48000.0),
      U(2, kAudioDevicePropertyBufferFrameSize, 512),
      K(2, kAudioDevicePropertyBufferFrameSizeRange, Kind::Range, 16, 32.0, 4096.0),
      U(2, kAudioDevicePropertyStreams, 3, kGlob),
      U(2, kAudioDevicePropertyStreams, 3, kIn),
      E(2, kAudioDevicePropertyStreams, kOut),
      U(2, kAudioObjectPropertyOwnedObjects, 3),
      E(2, kAudioObjectPropertyControlList),
      E(2, kAudioObjectPropertyCustomPropertyInfoList),
      K(2, kAudioDevicePropertyPreferredChannelsForStereo, Kind::Pair, 8),
      K(2, kAudioDevicePropertyPreferredChannelsForStereo, Kind::Pair, 8, 0, 0, kIn),
      K(2, kAudioDevicePropertyPreferredChannelLayout, Kind::Layout, 32),
      // Stream.
      U(3, kAudioObjectPropertyBaseClass, kAudioObjectClassID),
      U(3, kAudioObjectPropertyClass, kAudioStreamClassID),
      U(3, kAudioObjectPropertyOwner, 2),
      T(3, kAudioObjectPropertyName, "Tiralo Remote Input Stream"),
      T(3, kAudioObjectPropertyManufacturer, "Tiralo"),
      T(3, kAudioObjectPropertyElementName, "Master", 0),
      T(3, kAudioObjectPropertyElementName, "Right", 2),
      U(3, kAudioStreamPropertyIsActive, 1),
      U(3, kAudioStreamPropertyDirection, 1),
      U(3, kAudioStreamPropertyStartingChannel, 1),
      U(3, kAudioStreamPropertyTerminalType, kAudioStreamTerminalTypeMicrophone),
      U(3, kAudioStreamPropertyLatency, 0),
      K(3, kAudioStreamPropertyVirtualFormat, Kind::Format, 40),
      K(3, kAudioStreamPropertyPhysicalFormat, Kind::Format, 40),
      K(3, kAudioStreamPropertyAvailableVirtualFormats, Kind::RangedFormat, 56),
      K(3, kAudioStreamPropertyAvailablePhysicalFormats, Kind::RangedFormat, 56),
      E(3, kAudioObjectPropertyOwnedObjects),
      E(3, kAudioObjectPropertyControlList),
      E(3, kAudioObjectPropertyCustomPropertyInfoList),
  };
  // A reference to the static table, valid for the whole run.
  return cases;
}

// Shared by the Format and RangedFormat branches: 48 kHz, two 32-bit channels, 8 bytes per frame
// (2 × 4) and one frame per packet; the flags are compared against the literal 9.
void ExpectStreamFormat(const AudioStreamBasicDescription& f, const std::string& label) {
  EXPECT_EQ(f.mSampleRate, 48000.0) << label;
  EXPECT_EQ(f.mFormatID, kAudioFormatLinearPCM) << label;
  EXPECT_EQ(f.mFormatFlags, 9u) << label;
  EXPECT_EQ(f.mBytesPerPacket, 8u) << label;
  EXPECT_EQ(f.mFramesPerPacket, 1u) << label;
  EXPECT_EQ(f.mBytesPerFrame, 8u) << label;
  EXPECT_EQ(f.mChannelsPerFrame, 2u) << label;
  EXPECT_EQ(f.mBitsPerChannel, 32u) << label;
}

// Property tests run on the driver the fixture sets up, but with the full host, so the host calls
// the driver makes are recorded in gHostLog. The helpers always pass client ID 0.
class DriverProperties : public DriverFixture {
 protected:
  // Supplies kFullHost to the fixture; the buffer-size tests read its request and change
  // notifications back from gHostLog.
  AudioServerPlugInHostRef host() override { return &kFullHost; }

  // Takes the address by value and passes its address, so callers can write brace literals; the
  // qualifier is absent unless given.
  OSStatus Size(AudioObjectID o, AudioObjectPropertyAddress a, UInt32& size, UInt32 qs = 0,
                const void* q = nullptr) {
    return (*d_)->GetPropertyDataSize(d_, o, 0, &a, qs, q, &size);
  }
  // inSize is the capacity offered, and outSize receives what the driver reports it wrote.
  OSStatus Data(AudioObjectID o, AudioObjectPropertyAddress a, UInt32 inSize, UInt32& outSize,
                void* out, UInt32 qs = 0, const void* q = nullptr) {
    return (*d_)->GetPropertyData(d_, o, 0, &a, qs, q, inSize, &outSize, out);
  }
  // Seeds the value with a sentinel so a call that succeeds without writing shows up as a wrong
  // value; the status is checked non-fatally and the value is returned regardless.
  uint32_t GetU32(AudioObjectID o, uint32_t sel, uint32_t scope = kGlob) {
    uint32_t v = 0xDEADBEEF, size = 0;
    EXPECT_EQ(Data(o, {sel, scope, 0}, 4, size, &v), 0);
    return v;
  }
  // The size parameter lets a test declare a wrong data size, such as 2 bytes, to reach the
  // bad-size error; the target is always device 2.
  OSStatus SetBufferSize(uint32_t frames, UInt32 size = 4) {
    AudioObjectPropertyAddress a{kAudioDevicePropertyBufferFrameSize, kGlob, 0};
    return (*d_)->SetPropertyData(d_, 2, 0, &a, 0, nullptr, size, &frames);
  }
};

// Catches a missing, misnamed or mis-sized property, or a wrong value, on any of the objects.
TEST_F(DriverProperties, EveryListedPropertyHasItsSizeAndValue) {
  // For each case, checks presence, settability and size, then reads the data and decodes it by
  // kind.
  for (const Case& c : AllCases()) {
    const std::string label = Label(c);
    AudioObjectPropertyAddress a{c.selector, c.scope, c.element};
    EXPECT_TRUE((*d_)->HasProperty(d_, c.object, 0, &a)) << label;
    // Seeded true so a call that returns 0 without writing the flag fails for every case except
    // the one settable property.
    Boolean settable = true;
    EXPECT_EQ((*d_)->IsPropertySettable(d_, c.object, 0, &a, &settable), 0) << label;
    // Exactly one listed property is settable: the device's buffer frame size. Every other case
    // must report false.
    EXPECT_EQ(bool(settable), c.object == 2 && c.selector == kAudioDevicePropertyBufferFrameSize)
        << label;
    // Sentinel: the driver must overwrite it with the case's exact size, including 0.
    UInt32 size = 999;
    ASSERT_EQ(Size(c.object, a, size), 0) << label;
    EXPECT_EQ(size, c.size) << label;

    // 128 bytes exceeds the largest case (56 for a ranged format), and 8-byte alignment suits the
    // doubles and pointers read back. The 0xA5 fill exposes any case that writes nothing.
    alignas(8) uint8_t buf[128];
    std::memset(buf, 0xA5, sizeof buf);
    UInt32 outSize = 999;
    // Offers the full 128 bytes, so an outSize equal to the capacity instead of the property's
    // size fails the check below.
    ASSERT_EQ(Data(c.object, a, sizeof buf, outSize, buf), 0) << label;
    EXPECT_EQ(outSize, c.size) << label;
    switch (c.kind) {
      case Kind::U32: {
        uint32_t v;
        std::memcpy(&v, buf, 4);
        EXPECT_EQ(v, c.u32) << label;
        break;
      }
      case Kind::F64: {
        double v;
        std::memcpy(&v, buf, 8);
        EXPECT_EQ(v, c.f64) << label;
        break;
      }
      case Kind::Text: {
        CFStringRef s;
        // Copying out of the byte buffer avoids reading a pointer through a misaligned or
        // differently typed lvalue.
        std::memcpy(&s, buf, sizeof s);
        ASSERT_NE(s, nullptr) << label;
        EXPECT_STREQ(TiraloCF_StringGetCString(s), c.text) << label;
        // The driver must hand out a string whose only reference is the caller's; the release
        // below balances it, so the string is freed after the test.
        EXPECT_EQ(TiraloCF_GetRetainCount(s), 1) << label;  // the caller's reference only
        TiraloCF_Release(s);
        break;
      }
      case Kind::NullRef: {
        // memcpy overwrites p; an unwritten buffer would read back as 0xA5 bytes, not null.
        const void* p = buf;
        std::memcpy(&p, buf, sizeof p);
        EXPECT_EQ(p, nullptr) << label;
        break;
      }
      case Kind::Empty:
        // outSize was already checked to be 0; an intact first byte shows the driver also wrote
        // nothing.
        EXPECT_EQ(buf[0], 0xA5) << label;  // nothing written
        break;
      // Two doubles, 16 bytes: a single rate such as 48000–48000, or the buffer frame range
      // 32–4096.
      case Kind::Range: {
        AudioValueRange r;
        std::memcpy(&r, buf, sizeof r);
        EXPECT_EQ(r.mMinimum, c.lo) << label;
        EXPECT_EQ(r.mMaximum, c.hi) << label;
        break;
      }
      case Kind::Format: {
        AudioStreamBasicDescription f;
        std::memcpy(&f, buf, sizeof f);
        ExpectStreamFormat(f, label);
        break;
      }
      // A 40-byte format followed by a 16-byte rate range gives the 56 bytes listed for these
      // cases.
      case Kind::RangedFormat: {
        AudioStreamRangedDescription f;
        std::memcpy(&f, buf, sizeof f);
        ExpectStreamFormat(f.mFormat, label);
        EXPECT_EQ(f.mSampleRateRange.mMinimum, 48000.0) << label;
        EXPECT_EQ(f.mSampleRateRange.mMaximum, 48000.0) << label;
        break;
      }
      // The preferred stereo pair is channel 1 then channel 2, in both global and input scope.
      case Kind::Pair: {
        uint32_t ch[2];
        std::memcpy(ch, buf, 8);
        EXPECT_EQ(ch[0], 1u) << label;
        EXPECT_EQ(ch[1], 2u) << label;
        break;
      }
      // 32 bytes: tag, bitmap and description count (4 each) plus the one inline 20-byte channel
      // description, which must be all zero.
      case Kind::Layout: {
        AudioChannelLayout l;
        std::memcpy(&l, buf, sizeof l);
        EXPECT_EQ(l.mChannelLayoutTag, kAudioChannelLayoutTag_Stereo) << label;
        EXPECT_EQ(l.mChannelBitmap, 0u) << label;
        EXPECT_EQ(l.mNumberChannelDescriptions, 0u) << label;
        const uint8_t zero[20] = {};
        EXPECT_EQ(std::memcmp(&l.mChannelDescriptions[0], zero, 20), 0) << label;
        break;
      }
    }
  }
}

// Catches an object that answers for a selector it does not have (wrong table, or a
// selector of another object leaking through).
TEST_F(DriverProperties, SelectorsOfOtherObjectsAreUnknown) {
  // An address that the named object must not answer, in the given scope at element 0.
  struct Miss {
    AudioObjectID object;
    uint32_t selector;
    uint32_t scope;
  };
  // Selectors belonging to another object's class, an unlisted selector in input scope, and device
  // properties asked in output scope (the device offers only input) or asked of the stream.
  const Miss misses[] = {
      {3, kAudioDevicePropertyNominalSampleRate, kGlob},
      {3, kAudioDevicePropertyDeviceUID, kGlob},
      {1, kAudioDevicePropertyDeviceUID, kGlob},
      {1, kAudioStreamPropertyVirtualFormat, kGlob},
      {2, kAudioPlugInPropertyBundleID, kGlob},
      {2, kAudioStreamPropertyDirection, kGlob},
      {2, fourcc("volm"), kIn},
      {2, kAudioDevicePropertyPreferredChannelsForStereo, kOut},
      {2, kAudioDevicePropertyPreferredChannelLayout, kOut},
      {3, kAudioDevicePropertyPreferredChannelsForStereo, kIn},
  };
  // Each miss must fail all three entries: presence, size and data.
  for (const Miss& m : misses) {
    const std::string label =
        std::to_string(m.object) + "/" + fourcc_text(m.selector) + "/" + fourcc_text(m.scope);
    AudioObjectPropertyAddress a{m.selector, m.scope, 0};
    EXPECT_FALSE((*d_)->HasProperty(d_, m.object, 0, &a)) << label;
    // Sentinel: an unknown property must also reset the reported size to 0.
    UInt32 size = 77;
    EXPECT_EQ(Size(m.object, a, size), kAudioHardwareUnknownPropertyError) << label;
    EXPECT_EQ(size, 0u) << label;
    uint8_t buf[64];
    UInt32 outSize = 0;
    EXPECT_EQ(Data(m.object, a, sizeof buf, outSize, buf), kAudioHardwareUnknownPropertyError)
        << label;
  }
}

// Catches argument checks done in the wrong order or not at all (a crash on a null pointer,
// a bad object answered, a short buffer overrun).
TEST_F(DriverProperties, StatusCodesOfThePropertyEntries) {
  // Element 3 lies past the three element names the device and stream list (0 to 2).
  AudioObjectPropertyAddress name{kAudioObjectPropertyName, kGlob, 0};
  AudioObjectPropertyAddress element3{kAudioObjectPropertyElementName, kGlob, 3};
  uint8_t buf[64];
  UInt32 size = 0;
  // Each row's call runs while the array is built, in array order and before any comparison; got
  // holds its status.
  struct Row {
    const char* what;
    OSStatus got;
    OSStatus want;
  };
  // Objects 0 and 4 lie outside the three object IDs, 1 to 3.
  const Row rows[] = {
      {"size, object 4", Size(4, name, size), kAudioHardwareBadObjectError},
      {"size, object 0", Size(0, name, size), kAudioHardwareBadObjectError},
      {"data, object 4", Data(4, name, sizeof buf, size, buf), kAudioHardwareBadObjectError},
      {"size, null address", (*d_)->GetPropertyDataSize(d_, 2, 0, nullptr, 0, nullptr, &size),
       kAudioHardwareIllegalOperationError},
      {"size, null out", (*d_)->GetPropertyDataSize(d_, 2, 0, &name, 0, nullptr, nullptr),
       kAudioHardwareIllegalOperationError},
      {"data, null address", (*d_)->GetPropertyData(d_, 2, 0, nullptr, 0, nullptr, 8, &size, buf),
       kAudioHardwareIllegalOperationError},
      {"data, null out size", (*d_)->GetPropertyData(d_, 2, 0, &name, 0, nullptr, 8, nullptr, buf),
       kAudioHardwareIllegalOperationError},
      {"data, null out", (*d_)->GetPropertyData(d_, 2, 0, &name, 0, nullptr, 8, &size, nullptr),
       kAudioHardwareIllegalOperationError},
      {"device name in 4 bytes", Data(2, name, 4, size, buf), kAudioHardwareBadPropertySizeError},
      {"element 3 name", Data(2, element3, sizeof buf, size, buf),
       kAudioHardwareUnknownPropertyError},
      {"stream element 3 name", Data(3, element3, sizeof buf, size, buf),
       kAudioHardwareUnknownPropertyError},
      {"settable, null address", (*d_)->IsPropertySettable(d_, 2, 0, nullptr, buf),
       kAudioHardwareIllegalOperationError},
      {"settable, null flag", (*d_)->IsPropertySettable(d_, 2, 0, &name, nullptr),
       kAudioHardwareIllegalOperationError},
      {"create device", (*d_)->CreateDevice(d_, nullptr, nullptr, nullptr),
       OSStatus(fourcc("unsp"))},
      {"destroy device", (*d_)->DestroyDevice(d_, 2), OSStatus(fourcc("unsp"))},
  };
  // Compares each recorded status with the expected one, tagged by its description.
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want) << r.what;
  // HasProperty reports a bad object or a null address as false, since it returns no status.
  EXPECT_FALSE((*d_)->HasProperty(d_, 4, 0, &name));
  EXPECT_FALSE((*d_)->HasProperty(d_, 2, 0, nullptr));

  // Every 4-byte value refuses a 3-byte buffer, every string a 7-byte one.
  for (const Case& c : AllCases()) {
    // Zero-size cases are skipped: size - 1 on an unsigned 0 would wrap to 0xFFFFFFFF, a capacity
    // that is not short.
    if (c.size == 0) continue;
    AudioObjectPropertyAddress a{c.selector, c.scope, c.element};
    // One byte short for every case: 3 for a 4-byte value, 7 for a string pointer, 39 for a
    // format.
    EXPECT_EQ(Data(c.object, a, c.size - 1, size, buf), kAudioHardwareBadPropertySizeError)
        << Label(c);
  }
}

// Catches a UID lookup that matches prefixes, ignores its qualifier or reads a short one.
TEST_F(DriverProperties, TranslateUIDToDevice) {
  // The qualifier is a CFStringRef passed by address, with qualifier size sizeof uid (8 bytes).
  AudioObjectPropertyAddress a{kAudioPlugInPropertyTranslateUIDToDevice, kGlob, 0};
  struct Row {
    const char* uid;
    uint32_t want;
  };
  // Only the exact device UID maps to device 2. A truncated UID, one with a trailing space, the
  // model UID and the empty string all map to 0.
  const Row rows[] = {{"Tiralo_Remote_Audio_Device_UID", 2},
                      {"Tiralo_Remote_Audio_Device_UI", 0},
                      {"Tiralo_Remote_Audio_Device_UID ", 0},
                      {"Tiralo_Remote_Audio_Model_UID", 0},
                      {"", 0}};
  for (const Row& r : rows) {
    CFStringRef uid = TiraloCF_StringCreate(r.uid);
    // Seeded so a lookup that returns 0 without writing a device fails the comparison.
    uint32_t device = 0xFFFF, size = 0;
    EXPECT_EQ(Data(1, a, 4, size, &device, sizeof uid, &uid), 0) << r.uid;
    EXPECT_EQ(device, r.want) << r.uid;
    EXPECT_EQ(size, 4u);
    TiraloCF_Release(uid);
  }
  CFStringRef uid = TiraloCF_StringCreate("Tiralo_Remote_Audio_Device_UID");
  uint32_t device = 0, size = 0;
  // A 4-byte qualifier and a null qualifier pointer are refused, but a qualifier holding a null
  // string is accepted and maps to device 0.
  EXPECT_EQ(Data(1, a, 4, size, &device, 4, &uid), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(Data(1, a, 4, size, &device, 8, nullptr), kAudioHardwareIllegalOperationError);
  CFStringRef none = nullptr;
  EXPECT_EQ(Data(1, a, 4, size, &device, 8, &none), 0);
  EXPECT_EQ(device, 0u);
  TiraloCF_Release(uid);
}

// Catches owned-object lists that ignore the class qualifier or filter the wrong classes.
TEST_F(DriverProperties, OwnedObjectsFollowTheClassQualifier) {
  // One owned-objects query: the object, the class ID passed as qualifier, the qualifier size
  // claimed, and the byte size expected back.
  struct Row {
    AudioObjectID object;
    AudioClassID qualifier;
    UInt32 qualifierSize;
    uint32_t wantSize;
  };
  // Plug-in 1 owns only device 2, so qualifiers for the device class or the base object class give
  // 4 bytes and stream or plug-in class gives 0. A qualifier shorter than 4 bytes (3 or 2) is not
  // used as a filter, so the unfiltered 4 bytes return. A zero class matches nothing, and stream 3
  // owns nothing.
  const Row rows[] = {
      {1, kAudioDeviceClassID, 4, 4},
      {1, kAudioObjectClassID, 4, 4},
      {1, kAudioStreamClassID, 4, 0},
      {1, kAudioPlugInClassID, 4, 0},
      {1, kAudioStreamClassID, 3, 4},
      {2, kAudioStreamClassID, 4, 4},
      {2, kAudioObjectClassID, 4, 4},
      {2, kAudioDeviceClassID, 4, 0},
      {2, kAudioDeviceClassID, 2, 4},
      {3, kAudioObjectClassID, 4, 0},
      {1, 0, 4, 0},
      {2, 0, 4, 0},
  };
  for (const Row& r : rows) {
    const std::string label = std::to_string(r.object) + " " + fourcc_text(r.qualifier) + " " +
                              std::to_string(r.qualifierSize);
    AudioObjectPropertyAddress a{kAudioObjectPropertyOwnedObjects, kGlob, 0};
    UInt32 size = 99;
    // Size and data queries must agree under the same qualifier.
    EXPECT_EQ(Size(r.object, a, size, r.qualifierSize, &r.qualifier), 0) << label;
    EXPECT_EQ(size, r.wantSize) << label;
    // Room for two IDs, more than any answer needs, so over-reporting would show in outSize.
    uint32_t ids[2] = {0, 0};
    UInt32 outSize = 99;
    EXPECT_EQ(Data(r.object, a, sizeof ids, outSize, ids, r.qualifierSize, &r.qualifier), 0)
        << label;
    EXPECT_EQ(outSize, r.wantSize) << label;
    if (r.wantSize == 4) {
      // Each owner owns the next ID: plug-in 1 owns device 2, device 2 owns stream 3.
      EXPECT_EQ(ids[0], r.object + 1) << label;
    }
  }
}

// Catches a buffer size that accepts values out of range, bypasses the host's request
// function, or forgets to tell the host that it changed.
TEST_F(DriverProperties, BufferSizeChangesGoThroughTheHost) {
  // 16 and 8192 lie well outside 32–4096, and 31 and 4097 sit one past each bound; none of these,
  // nor the 2-byte data size, may reach the host.
  EXPECT_EQ(SetBufferSize(16), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(SetBufferSize(8192), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(SetBufferSize(31), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(SetBufferSize(4097), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(SetBufferSize(256, 2), kAudioHardwareBadPropertySizeError);
  EXPECT_EQ(gHostLog.requestCalls, 0);

  // A valid size goes to the host's request function for device 2 with action 1 instead of taking
  // effect.
  EXPECT_EQ(SetBufferSize(256), 0);
  EXPECT_EQ(gHostLog.requestCalls, 1);
  EXPECT_EQ(gHostLog.requestDevice, 2u);
  EXPECT_EQ(gHostLog.requestAction, 1u);
  // Still the default 512: the request alone changes nothing.
  EXPECT_EQ(GetU32(2, kAudioDevicePropertyBufferFrameSize), 512u);  // not until performed
  // The host's error is passed back unchanged as the set call's status.
  gHostLog.requestResult = kAudioHardwareIllegalOperationError;
  EXPECT_EQ(SetBufferSize(128), kAudioHardwareIllegalOperationError);  // the host's answer

  // The host comes back with the same action and information.
  EXPECT_EQ((*d_)->PerformDeviceConfigurationChange(d_, 2, 1, gHostLog.requestInfo), 0);
  EXPECT_EQ(GetU32(2, kAudioDevicePropertyBufferFrameSize), 128u);
  // One change notification, for device 2, naming just the global buffer frame size at element 0.
  EXPECT_EQ(gHostLog.propertiesChangedCalls, 1);
  EXPECT_EQ(gHostLog.changedObject, 2u);
  ASSERT_EQ(gHostLog.changed.size(), 1u);
  EXPECT_EQ(gHostLog.changed[0].mSelector, kAudioDevicePropertyBufferFrameSize);
  EXPECT_EQ(gHostLog.changed[0].mScope, kGlob);
  EXPECT_EQ(gHostLog.changed[0].mElement, 0u);

  // Changes for another device, another action or an out-of-range size are ignored.
  struct Row {
    AudioObjectID device;
    UInt64 action;
    uintptr_t frames;
  };
  // The information pointer carries the frame count itself. Device 3, action 2, 16, 8192 and a
  // value that does not fit in 32 bits must all leave the size at 128.
  const Row ignored[] = {{3, 1, 64}, {2, 2, 64}, {2, 1, 16}, {2, 1, 8192}, {2, 1, 1ull << 33}};
  for (const Row& r : ignored) {
    EXPECT_EQ((*d_)->PerformDeviceConfigurationChange(d_, r.device, r.action,
                                                      reinterpret_cast<void*>(r.frames)),
              0);
    EXPECT_EQ(GetU32(2, kAudioDevicePropertyBufferFrameSize), 128u);
  }
  // None of the ignored changes sent a notification.
  EXPECT_EQ(gHostLog.propertiesChangedCalls, 1);
  // Abort answers 0.
  EXPECT_EQ((*d_)->AbortDeviceConfigurationChange(d_, 2, 1, nullptr), 0);
}

// Catches a buffer size that cannot be set at all without a host request function.
TEST_F(DriverProperties, BufferSizeWithoutHostRequestTakesEffectAtOnce) {
  // Re-initializing with the bare host removes the request function, so a set takes effect at
  // once.
  ASSERT_EQ((*d_)->Initialize(d_, &kBareHost), 0);
  EXPECT_EQ(SetBufferSize(256), 0);
  EXPECT_EQ(GetU32(2, kAudioDevicePropertyBufferFrameSize), 256u);
  // Perform still applies a frame count given in the information pointer.
  EXPECT_EQ((*d_)->PerformDeviceConfigurationChange(d_, 2, 1, reinterpret_cast<void*>(64)), 0);
  EXPECT_EQ(GetU32(2, kAudioDevicePropertyBufferFrameSize), 64u);
}

// Catches settable properties other than the buffer size (format and rate are fixed).
TEST_F(DriverProperties, OtherPropertiesRefuseToBeSet) {
  // 44100 passed as an 8-byte double to every row, whatever the property expects.
  const double rate = 44100.0;
  struct Row {
    AudioObjectID object;
    uint32_t selector;
    OSStatus want;
  };
  // Fixed rate and format report unsupported, an unlisted selector reports unknown property, and
  // object 9 reports bad object.
  const Row rows[] = {
      {2, kAudioDevicePropertyNominalSampleRate, kAudioHardwareUnsupportedOperationError},
      {3, kAudioStreamPropertyVirtualFormat, kAudioHardwareUnsupportedOperationError},
      {2, fourcc("zzzz"), kAudioHardwareUnknownPropertyError},
      {9, kAudioObjectPropertyName, kAudioHardwareBadObjectError},
  };
  for (const Row& r : rows) {
    AudioObjectPropertyAddress a{r.selector, kGlob, 0};
    EXPECT_EQ((*d_)->SetPropertyData(d_, r.object, 0, &a, 0, nullptr, sizeof rate, &rate), r.want)
        << fourcc_text(r.selector);
  }
  double got = 0;
  UInt32 size = 0;
  // The refused set left the rate at 48000.
  EXPECT_EQ(Data(2, {kAudioDevicePropertyNominalSampleRate, kGlob, 0}, 8, size, &got), 0);
  EXPECT_EQ(got, 48000.0);
}

// Catches IsRunning not following the StartIO/StopIO count.
TEST_F(DriverProperties, IsRunningFollowsStartAndStop) {
  // Running tracks a count of StartIO calls: two starts and one stop still leave the device
  // running.
  EXPECT_EQ(GetU32(2, kAudioDevicePropertyDeviceIsRunning), 0u);
  EXPECT_EQ((*d_)->StartIO(d_, 2, 1), 0);
  EXPECT_EQ((*d_)->StartIO(d_, 2, 2), 0);
  EXPECT_EQ((*d_)->StopIO(d_, 2, 1), 0);
  EXPECT_EQ(GetU32(2, kAudioDevicePropertyDeviceIsRunning), 1u);
  EXPECT_EQ((*d_)->StopIO(d_, 2, 2), 0);
  EXPECT_EQ(GetU32(2, kAudioDevicePropertyDeviceIsRunning), 0u);
  // A stop with the count already at 0 returns 0 and the count stays at 0 instead of going below
  // it.
  EXPECT_EQ((*d_)->StopIO(d_, 2, 2), 0);
  EXPECT_EQ(gIOState.load(), 0);
  EXPECT_EQ(GetU32(2, kAudioDevicePropertyDeviceIsRunning), 0u);
}

// ---- Factory, interface and reference count ------------------------------------------------

class DriverInterface : public ::testing::Test {
 protected:
  // A unique shared-memory name per test keeps producers and drivers of different tests apart; the
  // reference count starts at 0 without any driver created.
  void SetUp() override {
    name_ = UniqueShmName("if");
    gSegmentName = name_.c_str();
    gRefCount.store(0);
  }
  // Releases whatever references a test left behind, so the next test starts unreferenced.
  void TearDown() override {
    if (gRefCount.load() != 0) ReleaseAll(gDriverRef);
    gSegmentName = nullptr;
  }
  std::string name_;
};

// Catches a factory that hands the driver out for any type, or without counting a reference.
TEST_F(DriverInterface, FactoryAnswersOnlyThePlugInType) {
  // The driver interface UUID is not the plug-in type, so the factory refuses it as it does null,
  // and no reference is counted.
  CFUUIDRef other = TiraloCF_UUIDCreateFromBytes(nullptr, kAudioServerPlugInDriverInterfaceUUID);
  EXPECT_EQ(TiraloRemote_Create(nullptr, other), nullptr);
  EXPECT_EQ(TiraloRemote_Create(nullptr, nullptr), nullptr);
  TiraloCF_Release(other);
  EXPECT_EQ(gRefCount.load(), 0u);
  AudioServerPlugInDriverRef d = CreateDriver();
  ASSERT_EQ(d, gDriverRef);
  EXPECT_EQ(*d, &gDriverInterface);
  EXPECT_EQ(gRefCount.load(), 1u);
}

// Catches a function table whose entries are out of the interface's order.
TEST_F(DriverInterface, TableHoldsTheEntriesInOrder) {
  // Reads the function table as an array of pointers: a reserved null slot, the three IUnknown
  // entries, then the driver entries in interface order.
  void* const* table = reinterpret_cast<void* const*>(&gDriverInterface);
  const void* want[] = {
      nullptr,
      reinterpret_cast<void*>(TiraloDriver_QueryInterface),
      reinterpret_cast<void*>(TiraloDriver_AddRef),
      reinterpret_cast<void*>(TiraloDriver_Release),
      reinterpret_cast<void*>(TiraloDriver_Initialize),
      reinterpret_cast<void*>(TiraloDriver_CreateDevice),
      reinterpret_cast<void*>(TiraloDriver_DestroyDevice),
      reinterpret_cast<void*>(TiraloDriver_AddDeviceClient),
      reinterpret_cast<void*>(TiraloDriver_RemoveDeviceClient),
      reinterpret_cast<void*>(TiraloDriver_PerformDeviceConfigurationChange),
      reinterpret_cast<void*>(TiraloDriver_AbortDeviceConfigurationChange),
      reinterpret_cast<void*>(TiraloDriver_HasProperty),
      reinterpret_cast<void*>(TiraloDriver_IsPropertySettable),
      reinterpret_cast<void*>(TiraloDriver_GetPropertyDataSize),
      reinterpret_cast<void*>(TiraloDriver_GetPropertyData),
      reinterpret_cast<void*>(TiraloDriver_SetPropertyData),
      reinterpret_cast<void*>(TiraloDriver_StartIO),
      reinterpret_cast<void*>(TiraloDriver_StopIO),
      reinterpret_cast<void*>(TiraloDriver_GetZeroTimeStamp),
      reinterpret_cast<void*>(TiraloDriver_WillDoIOOperation),
      reinterpret_cast<void*>(TiraloDriver_BeginIOOperation),
      reinterpret_cast<void*>(TiraloDriver_DoIOOperation),
      reinterpret_cast<void*>(TiraloDriver_EndIOOperation),
  };
  // 23 pointers here must fill the interface struct exactly, so an entry missing from either side
  // fails to compile.
  static_assert(sizeof(want) == sizeof(AudioServerPlugInDriverInterface));
  for (size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(table[i], want[i]) << "entry " << i;
}

// Catches QueryInterface answering unknown interfaces, forgetting the reference it hands
// out, or writing through a null out-pointer.
TEST_F(DriverInterface, QueryInterface) {
  AudioServerPlugInDriverRef d = CreateDriver();
  struct Row {
    CFUUIDBytes uuid;
    HRESULT want;
  };
  // An arbitrary UUID matching neither interface.
  const CFUUIDBytes other = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // IUnknown and the driver interface succeed; the plug-in type UUID names the factory's type, not
  // an interface, so it is refused.
  const Row rows[] = {{IUnknownUUID, 0},
                      {kAudioServerPlugInDriverInterfaceUUID, 0},
                      {kAudioServerPlugInTypeUUID, kE_NOINTERFACE},
                      {other, kE_NOINTERFACE}};
  // Tracks the expected count: each successful query adds one reference.
  uint32_t count = gRefCount.load();
  for (const Row& r : rows) {
    // Seeded non-null so a refused query must clear the out-pointer.
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ((*d)->QueryInterface(d, r.uuid, &out), r.want);
    if (r.want == 0) {
      EXPECT_EQ(out, d);
      EXPECT_EQ(gRefCount.load(), ++count);
    } else {
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(gRefCount.load(), count);
    }
  }
  // A null out-pointer gives E_POINTER instead of a write.
  EXPECT_EQ((*d)->QueryInterface(d, IUnknownUUID, nullptr), kE_POINTER);
}

// Catches a count that goes below 0, or a last Release that leaves the discovery thread
// running and the segment mapped.
TEST_F(DriverInterface, LastReleaseStopsDiscoveryAndDetaches) {
  // The producer exists before Initialize, so Initialize attaches to its segment at once.
  TestProducer producer(name_);
  ASSERT_TRUE(producer.ok());
  producer.WriteConstant(128, 0.5f, 0.5f);
  AudioServerPlugInDriverRef d = CreateDriver();
  ASSERT_EQ((*d)->Initialize(d, &kBareHost), 0);
  EXPECT_NE(gSharedSegment.load(), nullptr);  // Initialize attached at once
  EXPECT_TRUE(gDiscoveryRunning.load());
  // AddRef and Release return the new count. Only the release that reaches 0 stops discovery,
  // unmaps the segment and clears the transport.
  EXPECT_EQ((*d)->AddRef(d), 2u);
  EXPECT_EQ((*d)->Release(d), 1u);
  EXPECT_TRUE(gDiscoveryRunning.load());
  EXPECT_EQ((*d)->Release(d), 0u);
  EXPECT_FALSE(gDiscoveryRunning.load());
  EXPECT_EQ(gSharedSegment.load(), nullptr);
  EXPECT_EQ(gActiveTransport, nullptr);
  // A release past 0 stays at 0.
  EXPECT_EQ((*d)->Release(d), 0u);
  EXPECT_EQ(gRefCount.load(), 0u);
}

// Catches an Initialize that keeps clients of an earlier life or forgets to advance the
// time-stamp seed.
TEST_F(DriverInterface, InitializeClearsClientsAndAdvancesTheSeed) {
  AudioServerPlugInDriverRef d = CreateDriver();
  ASSERT_EQ((*d)->Initialize(d, &kBareHost), 0);
  // Client 42 from process 7, with no bundle ID.
  AudioServerPlugInClientInfo info{42, 7, 1, nullptr};
  ASSERT_EQ((*d)->AddDeviceClient(d, 2, &info), 0);
  Float64 sample;
  UInt64 host, seed1, seed2;
  // The seed read before re-initializing must be exactly one below the seed read after it.
  ASSERT_EQ((*d)->GetZeroTimeStamp(d, 2, 42, &sample, &host, &seed1), 0);
  ASSERT_EQ((*d)->Initialize(d, &kBareHost), 0);
  ASSERT_EQ((*d)->GetZeroTimeStamp(d, 2, 42, &sample, &host, &seed2), 0);
  EXPECT_EQ(seed2, seed1 + 1);
  // Re-initializing clears every slot, ID and process alike, including client 42's.
  for (const TiraloClientSlot& s : gClientSlots) {
    EXPECT_EQ(s.clientID.load(), 0u);
    EXPECT_EQ(s.processID, 0);
  }
}

}  // namespace
}  // namespace tiralo::drivertest
