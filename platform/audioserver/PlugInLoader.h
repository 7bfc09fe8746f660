// The host side of the plug-in interface: loading a driver bundle the way the system audio
// server does, and reading its properties through its own entry points. Used by the
// stand-in audio system and by the PipeWire module that publish TiraloRemote's device.
//
// Threads: load, the destructor and the property reads run on ordinary threads; the driver
// reference may be used for IO on a real-time thread while the object lives.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "platform/audioserver/PlugInTypes.h"

namespace tiralo::plugin {

class LoadedDriver {
 public:
  // dlopen the bundle, call its factory for the plug-in type, ask for the driver interface,
  // drop the factory's reference, and Initialize the driver with host (which must outlive
  // the object). Null with error set (naming the path) at the first step that fails.
  static std::unique_ptr<LoadedDriver> load(const std::string& path, const std::string& factory,
                                            AudioServerPlugInHostRef host, std::string& error);
  // Releases the driver (its last reference stops its threads) and unloads the bundle.
  ~LoadedDriver();
  LoadedDriver(const LoadedDriver&) = delete;
  LoadedDriver& operator=(const LoadedDriver&) = delete;

  AudioServerPlugInDriverRef driver() const { return driver_; }

  // Property reads; the status is the driver's, or '!siz' when the value has another size.
  OSStatus getU32(AudioObjectID object, uint32_t selector, uint32_t scope, uint32_t element,
                  uint32_t& out) const;
  OSStatus getF64(AudioObjectID object, uint32_t selector, uint32_t scope, double& out) const;
  // A string property copied out; the driver's string is released here.
  OSStatus getString(AudioObjectID object, uint32_t selector, uint32_t scope, uint32_t element,
                     std::string& out) const;
  OSStatus getIDs(AudioObjectID object, uint32_t selector, uint32_t scope,
                  std::vector<AudioObjectID>& out) const;
  OSStatus getFormat(AudioObjectID stream, AudioStreamBasicDescription& out) const;

 private:
  LoadedDriver() = default;
  void* handle_ = nullptr;
  AudioServerPlugInDriverRef driver_ = nullptr;
};

}  // namespace tiralo::plugin
