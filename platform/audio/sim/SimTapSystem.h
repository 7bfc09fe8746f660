// The stand-in for process objects, process taps, private aggregate devices and IO
// procedures: a scripted world of output devices and of processes that play into them.
// Started IO procedures run on paced IO threads (one cycle per buffer period on absolute
// deadlines) and receive buffer lists in the scenario's layout, each channel carrying its
// own signal; timed world events change what processes play into and fire the property
// listeners on the queues they were added with. The scenario section "processTaps" is
// described in docs/sim-scenarios.md.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/ProcessTaps.h"

namespace tiralo::audio {

struct SimTapDevice {
  ObjectID id = 0;
  std::string uid;
  std::string name;
  std::vector<uint32_t> outputStreams;   // channels per output stream
  uint32_t preferredStereo[2] = {1, 2};  // one-based
  double rate = 48000;
};

struct SimTapProcess {
  ObjectID id = 0;
  int32_t pid = 0;
  std::vector<ObjectID> devices;
  bool running = false;
  bool listed = true;      // appears in the process object list
  bool translates = true;  // the PID translation finds it
};

struct SimTapIO {
  bool interleaved = false;  // one interleaved buffer instead of one mono buffer per channel
  uint32_t bufferFrames = 512;
  std::optional<double> sampleRate;  // the tap's format rate; default: the main device's
  std::optional<uint32_t> channels;  // the tap's channel count; default: by tap kind
  std::vector<float> levels;         // per channel; default (k + 1) / 100
};

// A create/start call that fails: the nth call (1-based; 0: every call) of the kind
// returns status; a status of 0 means it "succeeds" with no object.
struct SimTapFailure {
  std::string call;  // createProcessTap, createAggregateDevice, createIOProcID, deviceStart,
                     // addListener
  uint32_t nth = 0;
  Status status = 0;
};

struct SimTapPropertyFault {
  uint32_t selector = 0;
  std::optional<ObjectID> object;  // absent: any object
  Status status = 0;
};

struct SimTapEvent {
  enum class Kind { SetProcessDevices, SetProcessRunning, SetDefaultOutput, Notify, SetTapRate };
  Kind kind = Kind::Notify;
  uint64_t atMs = 0;
  ObjectID process = 0;
  std::vector<ObjectID> devices;
  bool running = false;
  ObjectID device = 0;
  uint32_t selector = 0;  // Notify
  double rate = 0;        // SetTapRate: the rate every tap reports from now on
};

struct SimTapScenario {
  bool supported = true;
  std::vector<SimTapDevice> devices;
  ObjectID defaultOutput = 0;
  std::vector<SimTapProcess> processes;
  SimTapIO io;
  std::vector<SimTapFailure> failures;
  std::vector<SimTapPropertyFault> propertyFaults;
  std::vector<SimTapEvent> events;
};

// What the world holds now, for tests.
struct SimTapCensus {
  std::vector<ObjectID> taps;
  std::vector<ObjectID> aggregates;
  size_t ioProcs = 0;
  size_t runningIOProcs = 0;
  size_t listeners = 0;
  std::vector<TapDescription> tapDescriptions;  // every tap ever created, in order
  std::vector<AggregateDeviceDescription> aggregateDescriptions;  // likewise
};

class SimTapSystem : public ProcessTapSystem {
 public:
  explicit SimTapSystem(SimTapScenario scenario);
  ~SimTapSystem() override;
  SimTapSystem(const SimTapSystem&) = delete;
  SimTapSystem& operator=(const SimTapSystem&) = delete;

  SimTapCensus census();
  // Plays a world event now, as if the scenario had timed it.
  void apply(const SimTapEvent& event);

  bool processTapsSupported() override;
  Status getProcessObjectList(std::vector<ObjectID>& out) override;
  Status getProcessPID(ObjectID process, int32_t& out) override;
  Status translatePIDToProcessObject(int32_t pid, ObjectID& out) override;
  Status getProcessOutputDevices(ObjectID process, std::vector<ObjectID>& out) override;
  Status getProcessIsRunningOutput(ObjectID process, uint32_t& out) override;
  Status getDevices(std::vector<ObjectID>& out) override;
  Status getDefaultOutputDevice(ObjectID& out) override;
  Status getDeviceUID(ObjectID device, std::string& out) override;
  Status getDeviceName(ObjectID device, std::string& out) override;
  Status getOutputStreamConfiguration(ObjectID device, std::vector<uint32_t>& out) override;
  Status getPreferredStereoChannels(ObjectID device, uint32_t out[2]) override;
  Status createProcessTap(const TapDescription& description, ObjectID& out) override;
  Status destroyProcessTap(ObjectID tap) override;
  Status getTapFormat(ObjectID tap, TapFormat& out) override;
  Status getTapUID(ObjectID tap, std::string& out) override;
  Status createAggregateDevice(const AggregateDeviceDescription& description,
                               ObjectID& out) override;
  Status destroyAggregateDevice(ObjectID device) override;
  Status createIOProcID(ObjectID device, IOProc proc, void* clientData, IOProcID& out) override;
  Status destroyIOProcID(ObjectID device, IOProcID proc) override;
  Status deviceStart(ObjectID device, IOProcID proc) override;
  Status deviceStop(ObjectID device, IOProcID proc) override;
  Status addPropertyListenerBlock(ObjectID object, const PropertyAddress& address,
                                  SerialQueue& queue, ListenerBlock block,
                                  ListenerToken& out) override;
  Status removePropertyListenerBlock(ObjectID object, const PropertyAddress& address,
                                     SerialQueue& queue, ListenerToken token) override;

 private:
  struct World;
  std::unique_ptr<World> world_;
};

// The "processTaps" section of a scenario (null: an empty world with taps supported).
std::unique_ptr<SimTapSystem> sim_tap_system_from_json(const std::string& sectionJson,
                                                       std::string& error);
std::unique_ptr<SimTapSystem> sim_tap_system_from_file(const std::string& path, std::string& error);

}  // namespace tiralo::audio
