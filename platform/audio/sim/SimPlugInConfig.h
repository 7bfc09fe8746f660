// A driver plug-in bundle that a stand-in world loads, as the system audio server loads the
// bundles it finds: scenario key "plugins" (docs in platform/audio/sim/PLUGINS.md).
#pragma once
#include <cstdint>
#include <string>

namespace tiralo::audio {

struct SimPlugInConfig {
  std::string path;                             // the bundle's shared library
  std::string factory = "TiraloRemote_Create";  // its factory function
  uint32_t id = 0;  // object ID of its first device in the world; 0: above every other device
};

}  // namespace tiralo::audio
