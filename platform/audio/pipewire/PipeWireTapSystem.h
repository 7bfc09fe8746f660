// Process objects, process taps, private aggregate devices and IO procedures on PipeWire.
//
// - Process objects are the PipeWire clients that carry an application process ID
//   (application.process.id of the client's own properties, which is the application's PID
//   also for clients that pipewire-pulse connects on an application's behalf); their IDs are
//   the clients' object serials. A process plays into the sinks its output streams
//   (Stream/Output/Audio) are linked to, and runs output while one of them runs.
// - Devices are the sinks, by object serial; their UID is node.name.
// - A tap is a capture node of our own (PipeWireCaptureNode.h) that this backend links to
//   the stream output ports the tap description selects (PipeWireTapRules.h), and re-links
//   whenever the graph changes. Links are made only once the stream's owner is known, so a
//   stream of an excluded process is never linked. The links belong to our connection and
//   go with it.
// - An aggregate device is a bookkeeping object around one tap (one aggregate per tap; a tap
//   cannot be destroyed while its aggregate stands); its IO procedures run on the tap's
//   capture node, on PipeWire's data thread (PipeWireTapIO.h).
//
// Threading: one pw_thread_loop thread (the notification thread) receives every graph event,
// re-links the taps and posts the property listeners' blocks onto their queues. The public
// methods take the thread loop's lock.
#pragma once
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio/ProcessTaps.h"

namespace tiralo::audio::pw {

// The oldest PipeWire server the taps run on (object serials as IDs; see docs/pipewire.md).
constexpr int kTapMinVersion[3] = {0, 3, 44};

struct TapGraph;

class PipeWireTapSystem final : public ProcessTapSystem {
 public:
  struct Options {
    bool interleaved = false;  // IO procedures get one interleaved buffer, not one per channel
  };
  PipeWireTapSystem();
  explicit PipeWireTapSystem(Options options);
  ~PipeWireTapSystem() override;
  PipeWireTapSystem(const PipeWireTapSystem&) = delete;
  PipeWireTapSystem& operator=(const PipeWireTapSystem&) = delete;

  // Connects to the daemon named by the environment; false (and why) when it does not answer.
  bool connect(std::string& error);
  // The server's version as its core reports it; empty before connect().
  std::string serverVersion();
  // For tests: the links a tap has made, as (stream output port, tap channel) pairs.
  std::vector<std::pair<uint32_t, uint32_t>> tapLinks(ObjectID tap);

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
  Options options_;
  std::unique_ptr<TapGraph> g_;
};

}  // namespace tiralo::audio::pw
