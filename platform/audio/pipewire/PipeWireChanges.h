// Which listeners a change of the graph wakes: the state listeners were last told about, the
// state now, and the property changes between them. Pure; table-tested on its own.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "platform/audio/AudioObjects.h"

namespace tiralo::audio::pw {

struct Listener {
  ObjectID object;
  PropertyAddress address;
  PropertyListenerProc proc;
  void* clientData;
  bool operator==(const Listener&) const = default;
};

// What the listeners can see of the graph.
struct Published {
  std::vector<ObjectID> devices;  // sorted
  ObjectID defaultInput = kNoObject, defaultOutput = kNoObject;
  struct Device {
    double rate = 0;
    std::vector<std::string> input, output;  // channel positions per scope
  };
  std::map<ObjectID, Device> perDevice;
};

struct Change {
  ObjectID object;
  PropertyAddress address;
  bool operator==(const Change&) const = default;
};

// The property changes from before to now, in the order listeners hear them: devices gone
// (liveness), the device list (also when forceDevices: the connection went or came back),
// the defaults, then each remaining device's rate and stream configurations. A device that
// is new is announced by the list alone.
std::vector<Change> changes_between(const Published& before, const Published& now,
                                    bool forceDevices);

// Whether the listener hears the change: the same object and exactly the same address.
inline bool listener_hears(const Listener& l, const Change& c) {
  return l.object == c.object && l.address == c.address;
}

}  // namespace tiralo::audio::pw
