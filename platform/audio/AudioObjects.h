// Audio object services: what the capture helpers and the device utility need of the
// platform's audio system. Subsystem logic calls only this interface; backends
// (sim/, pipewire/) translate it to a concrete audio system.
//
// Contract, common to every backend:
// - Every read returns a Status; 0 is success. On failure the out-value is untouched.
// - Object IDs are stable for the life of the backend instance; 0 is "no object",
//   1 is the system object.
// - Methods may be called from any non-real-time thread. Only InputUnit::render is
//   called on the IO thread, from inside the input callback.
// - Property listeners run on a platform notification thread (never the caller's),
//   possibly in bursts; a listener may call back into the AudioSystem.
// - A listener is (object, address, proc, clientData). It is called for a change whose
//   selector, scope and element are exactly its address's: global scope and element 0 are
//   ordinary values, not wildcards. Adding one that is already there changes nothing (it is
//   still called once per change) and succeeds. Removing one that is not there fails with
//   kIllegalOperation; once removal has returned it is not called again. A null proc is
//   kParamError; an object that is neither the system nor a live device is kBadObject.
// - A change (rate, volume) succeeds only once the audio system shows the new value. It
//   fails with kBadObject when the device is gone (also if it goes during the call),
//   kIllegalOperation for a value the device cannot take, audio_status::kRefused when the
//   audio system refused it or the value did not take, audio_status::kTimedOut when the
//   audio system stopped answering, kNotRunning when it cannot be reached.
// - Input units: see InputUnit below; their failures are the unit_status codes.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/FourCC.h"

namespace tiralo::audio {

using ObjectID = uint32_t;
using Status = int32_t;

// Failures of the audio object services beyond the shared statuses (common/FourCC.h).
namespace audio_status {
constexpr int32_t kTimedOut = int32_t(fourcc("tmot"));  // the audio server stopped answering
constexpr int32_t kRefused = int32_t(fourcc("rfsd"));   // refused, or the value did not take
}  // namespace audio_status

// Failures of an input unit, the codes an audio unit gives for the same faults.
namespace unit_status {
constexpr Status kInvalidPropertyValue = -10851;      // no such device, not alive, or no input
constexpr Status kInitialized = -10849;               // a setting changed while initialised
constexpr Status kUninitialized = -10867;             // started before initialize()
constexpr Status kTooManyFramesToProcess = -10874;    // render() of more than the cycle or slice
constexpr Status kCannotDoInCurrentContext = -10863;  // render() outside the input callback
}  // namespace unit_status

constexpr ObjectID kNoObject = 0;
constexpr ObjectID kSystemObject = 1;

enum class Scope : uint32_t {
  Global = fourcc("glob"),
  Input = fourcc("inpt"),
  Output = fourcc("outp"),
};

// Property selectors. The values are the four-character codes the logic prints and
// the stand-in scenario names faults by.
namespace prop {
constexpr uint32_t kDevices = fourcc("dev#");               // system: device IDs
constexpr uint32_t kDefaultInputDevice = fourcc("dIn ");    // system
constexpr uint32_t kDefaultOutputDevice = fourcc("dOut");   // system
constexpr uint32_t kDeviceName = fourcc("lnam");            // device, global
constexpr uint32_t kDeviceUID = fourcc("uid ");             // device, global
constexpr uint32_t kStreamConfiguration = fourcc("slay");   // device, input/output
constexpr uint32_t kBufferFrameSize = fourcc("fsiz");       // device
constexpr uint32_t kBufferFrameSizeRange = fourcc("fsz#");  // device: smallest..largest cycle
constexpr uint32_t kNominalSampleRate = fourcc("nsrt");     // device, global
constexpr uint32_t kDeviceIsAlive = fourcc("livn");         // device, global
constexpr uint32_t kElementName = fourcc("lchn");   // device, scope, element = channel (1-based)
constexpr uint32_t kVolumeScalar = fourcc("volm");  // device, scope, element (0 = main)
}  // namespace prop

struct PropertyAddress {
  uint32_t selector;
  Scope scope;
  uint32_t element;
  bool operator==(const PropertyAddress&) const = default;
};

// Called on the platform notification thread with every address that changed.
using PropertyListenerProc = void (*)(ObjectID object, uint32_t count,
                                      const PropertyAddress* addresses, void* clientData);

// The one client format the logic asks for: packed interleaved float32.
struct StreamFormat {
  double sampleRate = 0;
  uint32_t channelsPerFrame = 0;
  bool interleavedFloat32 = true;
};

// Data valid only during one input callback; the backend uses it to render that cycle.
struct RenderCycle {
  const void* backend = nullptr;  // backend-private
  uint64_t sampleTime = 0;        // device frames since start
  uint32_t bus = 1;
};

// Runs on the device IO thread once per cycle with that cycle's frame count.
using InputCallback = void (*)(void* refCon, const RenderCycle& cycle, uint32_t frames);

// An input unit in the manner of a HAL output unit used for input: configured step by
// step, each step reporting its own status, then started; calls the input callback on
// the IO thread, inside which render() fetches the cycle's input.
// setCurrentDevice accepts only a live device with input channels (else
// kInvalidPropertyValue); enableIO, setCurrentDevice, setMaximumFramesPerSlice and
// setStreamFormat fail with kInitialized between initialize() and uninitialize(); start()
// before initialize() is kUninitialized; a format the unit cannot deliver is
// kUnsupportedFormat; a wrong scope or element is kParamError.
class InputUnit {
 public:
  virtual ~InputUnit() = default;  // disposes the unit; stop() and uninitialize() first

  // element 1 = input side, element 0 = output side.
  [[nodiscard]] virtual Status enableIO(Scope scope, uint32_t element, bool enable) = 0;
  [[nodiscard]] virtual Status setCurrentDevice(ObjectID device) = 0;
  [[nodiscard]] virtual Status setMaximumFramesPerSlice(uint32_t frames) = 0;
  // Input scope of element 1 is the device side; output scope of element 1 the client side.
  [[nodiscard]] virtual Status getStreamFormat(Scope scope, uint32_t element,
                                               StreamFormat& out) = 0;
  [[nodiscard]] virtual Status setStreamFormat(Scope scope, uint32_t element,
                                               const StreamFormat& format) = 0;
  [[nodiscard]] virtual Status setInputCallback(InputCallback callback, void* refCon) = 0;
  [[nodiscard]] virtual Status initialize() = 0;
  [[nodiscard]] virtual Status uninitialize() = 0;
  [[nodiscard]] virtual Status start() = 0;
  // Once stop() has returned the callback is not called again.
  [[nodiscard]] virtual Status stop() = 0;

  // IO thread only, inside the input callback: writes frames * channels interleaved
  // floats into data (capacityBytes long) and sets bytesRendered. Never allocates,
  // locks or blocks.
  [[nodiscard]] virtual Status render(const RenderCycle& cycle, uint32_t frames, float* data,
                                      uint32_t capacityBytes, uint32_t& bytesRendered) = 0;
};

class AudioSystem {
 public:
  virtual ~AudioSystem() = default;

  // System object.
  [[nodiscard]] virtual Status getDevices(std::vector<ObjectID>& out) = 0;
  [[nodiscard]] virtual Status getDefaultInputDevice(ObjectID& out) = 0;
  [[nodiscard]] virtual Status getDefaultOutputDevice(ObjectID& out) = 0;

  // Devices.
  [[nodiscard]] virtual Status getDeviceName(ObjectID device, std::string& out) = 0;
  [[nodiscard]] virtual Status getDeviceUID(ObjectID device, std::string& out) = 0;
  // Channels per stream buffer in the scope; the device's channel count is their sum.
  [[nodiscard]] virtual Status getStreamConfiguration(ObjectID device, Scope scope,
                                                      std::vector<uint32_t>& channelsPerBuffer) = 0;
  [[nodiscard]] virtual Status getBufferFrameSize(ObjectID device, Scope scope, uint32_t& out) = 0;
  // The smallest and largest cycle the device may run while it is in use (a graph that
  // follows its clients' latency changes its cycle during a capture). A backend whose cycle
  // is fixed need not answer: the buffer frame size is then both ends.
  [[nodiscard]] virtual Status getBufferFrameSizeRange(ObjectID device, Scope scope, uint32_t& min,
                                                       uint32_t& max) {
    (void)device, (void)scope, (void)min, (void)max;
    return status::kUnknownProperty;
  }
  [[nodiscard]] virtual Status getNominalSampleRate(ObjectID device, double& out) = 0;
  [[nodiscard]] virtual Status setNominalSampleRate(ObjectID device, double rate) = 0;
  [[nodiscard]] virtual Status getIsAlive(ObjectID device, uint32_t& out) = 0;
  // Name of one channel (element 1..n) in the scope.
  [[nodiscard]] virtual Status getElementName(ObjectID device, Scope scope, uint32_t element,
                                              std::string& out) = 0;
  [[nodiscard]] virtual Status setVolumeScalar(ObjectID device, Scope scope, uint32_t element,
                                               float value) = 0;

  // Listeners: removal names the same object, address, proc and client data as the addition.
  [[nodiscard]] virtual Status addPropertyListener(ObjectID object, const PropertyAddress& address,
                                                   PropertyListenerProc proc, void* clientData) = 0;
  [[nodiscard]] virtual Status removePropertyListener(ObjectID object,
                                                      const PropertyAddress& address,
                                                      PropertyListenerProc proc,
                                                      void* clientData) = 0;

  // Input unit: whether the platform has one at all, and a fresh instance of it.
  virtual bool hasInputUnitComponent() = 0;
  [[nodiscard]] virtual Status newInputUnit(std::unique_ptr<InputUnit>& out) = 0;

  // Process taps, private aggregate devices and IO procedures are added here when the
  // application audio tap arrives; no backend offers them yet.
};

}  // namespace tiralo::audio
