// Waits for the PipeWire backend to list the device with the given UID (node.name), as a
// virtual node started by the test appears in the graph a little later.
#pragma once
#include <chrono>
#include <string>
#include <vector>

#include "platform/audio/AudioObjects.h"
#include "tests/support/PwTestSupport.h"

namespace tiralo::testing {

// The device's ID, or 0 when no device with that UID showed up within the timeout.
inline audio::ObjectID wait_for_device_uid(audio::AudioSystem& sys, const std::string& wanted,
                                           std::chrono::milliseconds timeout) {
  audio::ObjectID dev = 0;
  wait_until(
      [&] {
        std::vector<audio::ObjectID> ids;
        if (sys.getDevices(ids) != 0) return false;
        for (audio::ObjectID id : ids) {
          std::string uid;
          if (sys.getDeviceUID(id, uid) == 0 && uid == wanted) dev = id;
        }
        return dev != 0;
      },
      timeout);
  return dev;
}

}  // namespace tiralo::testing
