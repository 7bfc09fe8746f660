// Process objects, process taps, private aggregate devices and IO procedures: what the
// application audio tap needs of the platform's audio system, beside the device reads it
// shares with the other helpers. Subsystem logic calls only this interface; backends
// (sim/ and pipewire/) translate it.
//
// Contract, common to every backend (the contract suite in tests/platform/audio holds
// each backend to it):
// - Every call returns a Status; 0 is success. On failure out-values are untouched.
// - Object IDs are stable for the life of the backend; 0 is "no object". Process objects
//   stand for running processes that use audio; `getProcessPID` gives the process
//   identifier, `translatePIDToProcessObject` the reverse (object 0 when none).
// - A process tap captures the output of processes as the description says (see
//   TapKind); its format (rate, channels) and UID are readable once created. A private
//   aggregate device is created from a description whose "taps" name tap UIDs; creating
//   one from an unknown master/subdevice UID or tap UID fails. Destroying an object twice
//   fails with a status.
// - IO procedures: `createIOProcID` registers proc with clientData on a device;
//   `deviceStart` begins calling it on the device's IO thread, once per cycle, with that
//   cycle's captured buffer list (the tap's channels: one mono buffer per channel, or one
//   interleaved buffer, as the backend delivers them). Once `deviceStop` has returned the
//   proc is not called again. `destroyIOProcID` on a running proc stops it first.
// - Property listeners run their block on the serial queue given at addition, never on
//   the caller's thread, possibly in bursts; removal names the same object, address and
//   queue, and the token the addition returned. Once removal has returned no further
//   notification is posted for it (one already on the queue may still run).
// - Methods may be called from any non-real-time thread; the IO proc runs on a real-time
//   thread and must not call back into the system.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/FourCC.h"
#include "common/SerialQueue.h"
#include "platform/audio/AudioObjects.h"
#include "platform/audio/BufferList.h"

namespace tiralo::audio {

// Selectors of the properties read here, as four-character codes (what status lines and
// the stand-in scenario name them by).
namespace tapprop {
constexpr uint32_t kProcessObjectList = fourcc("prs#");       // system: process objects
constexpr uint32_t kProcessPID = fourcc("ppid");              // process object, global
constexpr uint32_t kTranslatePIDToProcess = fourcc("id2p");   // system, qualifier = pid
constexpr uint32_t kProcessDevices = fourcc("pdv#");          // process object, output
constexpr uint32_t kProcessIsRunningOutput = fourcc("piro");  // process object, global
constexpr uint32_t kDevices = fourcc("dev#");                 // system
constexpr uint32_t kDefaultOutputDevice = fourcc("dOut");     // system
constexpr uint32_t kDeviceUID = fourcc("uid ");               // device, global
constexpr uint32_t kDeviceName = fourcc("lnam");              // device, global
constexpr uint32_t kStreamConfiguration = fourcc("slay");     // device, output
constexpr uint32_t kPreferredStereo = fourcc("dch2");         // device, output
constexpr uint32_t kTapFormat = fourcc("tfmt");               // tap, global
constexpr uint32_t kTapUID = fourcc("tuid");                  // tap, global
}  // namespace tapprop

enum class TapKind {
  ProcessesOnDeviceStream,           // the listed processes, on one device's output stream
  StereoMixdownOfProcesses,          // the listed processes, mixed down to stereo
  ExcludingProcessesOnDeviceStream,  // every process but the listed ones, on a device stream
  StereoGlobalExcludingProcesses,    // every process but the listed ones, stereo mixdown
};

struct TapDescription {
  TapKind kind = TapKind::StereoMixdownOfProcesses;
  std::vector<ObjectID> processes;
  std::string deviceUID;  // the two device-stream kinds
  uint32_t stream = 0;    // output stream index on that device
};

struct TapFormat {
  double sampleRate = 0;
  uint32_t channelsPerFrame = 0;
};

struct AggregateTap {
  int drift = 0;
  std::string uid;
};

// The description dictionary of a private aggregate device.
struct AggregateDeviceDescription {
  std::string name;
  std::string uid;
  std::string master;  // main device UID
  std::vector<std::string> subdevices;
  std::vector<AggregateTap> taps;
  int isPrivate = 0;
};

using IOProcID = uint64_t;  // 0: none
// Returns 0; the device IO thread ignores the result.
using IOProc = Status (*)(ObjectID device, const AudioBufferList* inputData, void* clientData);
using ListenerBlock = std::function<void(uint32_t count, const PropertyAddress* addresses)>;
using ListenerToken = uint64_t;

class ProcessTapSystem {
 public:
  virtual ~ProcessTapSystem() = default;

  // Whether the platform offers process taps at all (macOS 14.2 or later there).
  virtual bool processTapsSupported() = 0;

  // Process objects.
  virtual Status getProcessObjectList(std::vector<ObjectID>& out) = 0;
  virtual Status getProcessPID(ObjectID process, int32_t& out) = 0;
  virtual Status translatePIDToProcessObject(int32_t pid, ObjectID& out) = 0;
  // Devices the process has open for output, and whether it is playing now.
  virtual Status getProcessOutputDevices(ObjectID process, std::vector<ObjectID>& out) = 0;
  virtual Status getProcessIsRunningOutput(ObjectID process, uint32_t& out) = 0;

  // Devices.
  virtual Status getDevices(std::vector<ObjectID>& out) = 0;
  virtual Status getDefaultOutputDevice(ObjectID& out) = 0;
  virtual Status getDeviceUID(ObjectID device, std::string& out) = 0;
  virtual Status getDeviceName(ObjectID device, std::string& out) = 0;
  // Channels per output stream, in stream order.
  virtual Status getOutputStreamConfiguration(ObjectID device, std::vector<uint32_t>& out) = 0;
  // One-based channel numbers of the preferred stereo pair, left then right.
  virtual Status getPreferredStereoChannels(ObjectID device, uint32_t out[2]) = 0;

  // Process taps.
  virtual Status createProcessTap(const TapDescription& description, ObjectID& out) = 0;
  virtual Status destroyProcessTap(ObjectID tap) = 0;
  virtual Status getTapFormat(ObjectID tap, TapFormat& out) = 0;
  virtual Status getTapUID(ObjectID tap, std::string& out) = 0;

  // Private aggregate devices.
  virtual Status createAggregateDevice(const AggregateDeviceDescription& description,
                                       ObjectID& out) = 0;
  virtual Status destroyAggregateDevice(ObjectID device) = 0;

  // IO procedures.
  virtual Status createIOProcID(ObjectID device, IOProc proc, void* clientData, IOProcID& out) = 0;
  virtual Status destroyIOProcID(ObjectID device, IOProcID proc) = 0;
  virtual Status deviceStart(ObjectID device, IOProcID proc) = 0;
  virtual Status deviceStop(ObjectID device, IOProcID proc) = 0;

  // Listeners, delivered on queue.
  virtual Status addPropertyListenerBlock(ObjectID object, const PropertyAddress& address,
                                          SerialQueue& queue, ListenerBlock block,
                                          ListenerToken& out) = 0;
  virtual Status removePropertyListenerBlock(ObjectID object, const PropertyAddress& address,
                                             SerialQueue& queue, ListenerToken token) = 0;
};

}  // namespace tiralo::audio
