// A process-tap system for a machine whose audio backend offers no process taps yet: it
// says so (processTapsSupported() is false) and every call fails with a status, so the
// capture modes end with their unsupported-system lines instead of touching anything.
#pragma once
#include "platform/audio/ProcessTaps.h"

namespace tiralo::audio {

// The status every call returns: "unsupported operation".
constexpr Status kUnsupportedOperation = static_cast<Status>(fourcc("unop"));

// Every override ignores its arguments and writes none of its out parameters, so IDs, strings and
// vectors a caller passes in come back exactly as they went in.
class NoProcessTaps : public ProcessTapSystem {
 public:
  // The one member with no status: a plain false, which a caller can test before making any of the
  // calls that return a status.
  bool processTapsSupported() override { return false; }
  Status getProcessObjectList(std::vector<ObjectID>&) override { return kUnsupportedOperation; }
  Status getProcessPID(ObjectID, int32_t&) override { return kUnsupportedOperation; }
  Status translatePIDToProcessObject(int32_t, ObjectID&) override { return kUnsupportedOperation; }
  Status getProcessOutputDevices(ObjectID, std::vector<ObjectID>&) override {
    return kUnsupportedOperation;
  }
  Status getProcessIsRunningOutput(ObjectID, uint32_t&) override { return kUnsupportedOperation; }
  Status getDevices(std::vector<ObjectID>&) override { return kUnsupportedOperation; }
  Status getDefaultOutputDevice(ObjectID&) override { return kUnsupportedOperation; }
  Status getDeviceUID(ObjectID, std::string&) override { return kUnsupportedOperation; }
  Status getDeviceName(ObjectID, std::string&) override { return kUnsupportedOperation; }
  Status getOutputStreamConfiguration(ObjectID, std::vector<uint32_t>&) override {
    return kUnsupportedOperation;
  }
  // The array parameter decays to a uint32_t pointer, and neither of its two slots is written.
  Status getPreferredStereoChannels(ObjectID, uint32_t[2]) override {
    return kUnsupportedOperation;
  }
  // No tap is ever created and no ID is written, so destroyProcessTap has nothing it could succeed
  // on and fails the same way.
  Status createProcessTap(const TapDescription&, ObjectID&) override {
    return kUnsupportedOperation;
  }
  Status destroyProcessTap(ObjectID) override { return kUnsupportedOperation; }
  Status getTapFormat(ObjectID, TapFormat&) override { return kUnsupportedOperation; }
  Status getTapUID(ObjectID, std::string&) override { return kUnsupportedOperation; }
  Status createAggregateDevice(const AggregateDeviceDescription&, ObjectID&) override {
    return kUnsupportedOperation;
  }
  Status destroyAggregateDevice(ObjectID) override { return kUnsupportedOperation; }
  // No IO proc ID is produced, so deviceStart and deviceStop, which take one, fail too.
  Status createIOProcID(ObjectID, IOProc, void*, IOProcID&) override {
    return kUnsupportedOperation;
  }
  Status destroyIOProcID(ObjectID, IOProcID) override { return kUnsupportedOperation; }
  Status deviceStart(ObjectID, IOProcID) override { return kUnsupportedOperation; }
  Status deviceStop(ObjectID, IOProcID) override { return kUnsupportedOperation; }
  // The listener block is neither stored nor run and the token is left unset, so
  // removePropertyListenerBlock has nothing to match either.
  Status addPropertyListenerBlock(ObjectID, const PropertyAddress&, SerialQueue&, ListenerBlock,
                                  ListenerToken&) override {
    return kUnsupportedOperation;
  }
  Status removePropertyListenerBlock(ObjectID, const PropertyAddress&, SerialQueue&,
                                     ListenerToken) override {
    return kUnsupportedOperation;
  }
};

}  // namespace tiralo::audio
