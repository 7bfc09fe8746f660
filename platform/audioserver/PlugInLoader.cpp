/*
 * load walks a bundle through dlopen, a dlsym of the named factory, the factory call,
 * QueryInterface for the driver table and Initialize. It keeps the handle and the driver reference
 * in one object, and the destructor undoes whichever of them was set. Every property read goes
 * through the driver's GetPropertyData with the calling process's pid and no qualifier. Fixed-size
 * values share get_fixed, while strings and ID lists have their own readers: strings for releasing
 * the returned reference, ID lists for sizing the buffer first.
 */
#include "platform/audioserver/PlugInLoader.h"

#include <dlfcn.h>
#include <unistd.h>

#include "common/FourCC.h"

namespace tiralo::plugin {
namespace {

// Reads a property whose value has exactly the size of T.
template <class T>
OSStatus get_fixed(AudioServerPlugInDriverRef driver, AudioObjectID object,
                   const AudioObjectPropertyAddress& a, T& out) {
  // The value is zero-initialised, and a write shorter than sizeof is still reported by the size
  // check below, so out is only assigned a complete value.
  T value{};
  uint32_t size = 0;
  if (OSStatus s = (*driver)->GetPropertyData(driver, object, getpid(), &a, 0, nullptr,
                                              sizeof value, &size, &value))
    return s;
  if (size != sizeof value) return status::kBadPropertySize;
  out = value;
  return 0;
}

}  // namespace

std::unique_ptr<LoadedDriver> LoadedDriver::load(const std::string& path,
                                                 const std::string& factory,
                                                 AudioServerPlugInHostRef host,
                                                 std::string& error) {
  // The object is owned from the start, so every early return destroys it. The destructor closes
  // the handle and, once driver_ is set, also releases the driver.
  std::unique_ptr<LoadedDriver> d(new LoadedDriver());
  d->handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (d->handle_ == nullptr) {
    const char* why = dlerror();
    error = "cannot load plug-in '" + path + "': " + (why ? why : "unknown error");
    return nullptr;
  }
  auto create = reinterpret_cast<TiraloPlugInFactory>(dlsym(d->handle_, factory.c_str()));
  if (create == nullptr) {
    error = "plug-in '" + path + "' has no factory '" + factory + "'";
    return nullptr;
  }
  // The type UUID lives only across the factory call and is released right after it, so a factory
  // that keeps it must retain it.
  CFUUIDRef type = TiraloCF_UUIDCreateFromBytes(nullptr, kAudioServerPlugInTypeUUID);
  auto* unknown = static_cast<AudioServerPlugInDriverRef>(create(nullptr, type));
  TiraloCF_Release(type);
  if (unknown == nullptr) {
    error = "plug-in '" + path + "': factory refused the audio server plug-in type";
    return nullptr;
  }
  void* driver = nullptr;
  // The reference returned here is the one kept. The factory's reference is released at once,
  // whatever QueryInterface returned.
  HRESULT q = (*unknown)->QueryInterface(unknown, kAudioServerPlugInDriverInterfaceUUID, &driver);
  (*unknown)->Release(unknown);
  if (q != 0 || driver == nullptr) {
    error = "plug-in '" + path + "': no driver interface";
    return nullptr;
  }
  d->driver_ = static_cast<AudioServerPlugInDriverRef>(driver);
  // By this point driver_ is set, so when Initialize fails the null return releases the driver
  // before the bundle is closed.
  if (OSStatus s = (*d->driver_)->Initialize(d->driver_, host)) {
    error = "plug-in '" + path + "': Initialize failed with status " + std::to_string(s);
    return nullptr;
  }
  return d;
}

LoadedDriver::~LoadedDriver() {
  // The driver is released before dlclose because its Release code lives in the bundle.
  if (driver_ != nullptr) (*driver_)->Release(driver_);
  if (handle_ != nullptr) dlclose(handle_);
}

OSStatus LoadedDriver::getU32(AudioObjectID object, uint32_t selector, uint32_t scope,
                              uint32_t element, uint32_t& out) const {
  return get_fixed(driver_, object, {selector, scope, element}, out);
}

OSStatus LoadedDriver::getF64(AudioObjectID object, uint32_t selector, uint32_t scope,
                              double& out) const {
  return get_fixed(driver_, object, {selector, scope, 0}, out);
}

OSStatus LoadedDriver::getString(AudioObjectID object, uint32_t selector, uint32_t scope,
                                 uint32_t element, std::string& out) const {
  AudioObjectPropertyAddress a{selector, scope, element};
  CFStringRef value = nullptr;
  uint32_t size = 0;
  // The driver writes a CFStringRef into value. It is released both on the non-string path and
  // after the text is copied out.
  if (OSStatus s = (*driver_)->GetPropertyData(driver_, object, getpid(), &a, 0, nullptr,
                                               sizeof value, &size, &value))
    return s;
  if (size != sizeof value) return status::kBadPropertySize;
  const char* text = TiraloCF_StringGetCString(value);
  if (text == nullptr) {
    TiraloCF_Release(value);
    return status::kUnspecified;
  }
  out = text;
  TiraloCF_Release(value);
  return 0;
}

OSStatus LoadedDriver::getIDs(AudioObjectID object, uint32_t selector, uint32_t scope,
                              std::vector<AudioObjectID>& out) const {
  AudioObjectPropertyAddress a{selector, scope, 0};
  uint32_t size = 0;
  // The size is asked for first so the buffer can be allocated: 12 bytes gives room for 3 IDs.
  if (OSStatus s =
          (*driver_)->GetPropertyDataSize(driver_, object, getpid(), &a, 0, nullptr, &size))
    return s;
  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
  if (!ids.empty()) {
    uint32_t got = 0;
    if (OSStatus s = (*driver_)->GetPropertyData(driver_, object, getpid(), &a, 0, nullptr,
                                                 uint32_t(ids.size() * sizeof(AudioObjectID)), &got,
                                                 ids.data()))
      return s;
    // The driver may write less than it was given room for; trimming to got keeps only the written
    // IDs, so got = 8 leaves 2 of the 3.
    ids.resize(got / sizeof(AudioObjectID));
  }
  out = std::move(ids);
  return 0;
}

OSStatus LoadedDriver::getFormat(AudioObjectID stream, AudioStreamBasicDescription& out) const {
  return get_fixed(driver_, stream,
                   {kAudioStreamPropertyVirtualFormat, kAudioObjectPropertyScopeGlobal, 0}, out);
}

}  // namespace tiralo::plugin
