// tiralo-hardware-input's DEVICE argument: the rule that picks a device (default, an ID, an
// exact unique ID, a part of a name in any case) on a stand-in world whose names hold
// multi-byte characters. Whatever it returns must be a device of that world (or none).
#include <memory>
#include <string>

#include "hardware/HardwareInput.h"
#include "platform/audio/sim/SimAudioSystem.h"

using namespace tiralo;

namespace {
const char* kWorld = R"({"devices": [
  {"id": 40, "name": "Studio Interface", "uid": "studio-1", "input": {"streams": [2, 2]}},
  {"id": 41, "name": "Mikrofon \u00c4\u00d6 \u00df", "uid": "mic-\u00e9",
   "input": {"streams": [1]}},
  {"id": 42, "name": "Speakers", "uid": "out-1", "output": {"streams": [2]}}],
  "defaultInput": 40, "defaultOutput": 42})";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::unique_ptr<audio::SimAudioSystem> sys = [] {
    std::string error;
    auto s = audio::sim_audio_system_from_json(kWorld, error);
    if (!s) __builtin_trap();
    return s;
  }();
  const std::string argument(reinterpret_cast<const char*>(data), size);
  const audio::ObjectID device = tiralo_hardware_choose_device(*sys, argument.c_str());
  if (device != 0 && device != 40 && device != 41 && device != 42) __builtin_trap();
  return 0;
}
