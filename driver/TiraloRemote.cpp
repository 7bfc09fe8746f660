// The bundle's entry point: the audio server finds the factory by name and asks it for the
// driver of the plug-in type.
#include "driver/TiraloDriver.h"

extern "C" void* TiraloRemote_Create(CFAllocatorRef, CFUUIDRef inRequestedTypeUUID) {
  using namespace tiralo;
  if (!TiraloCF_UUIDBytesEqual(TiraloCF_UUIDGetBytes(inRequestedTypeUUID),
                               plugin::kAudioServerPlugInTypeUUID))
    return nullptr;
  gRefCount.fetch_add(1);
  return gDriverRef;
}

// A host that unloads the bundle without the last Release must not leave the discovery
// thread running code that is about to disappear.
__attribute__((destructor)) static void tiralo_remote_unload() {
  tiralo::TiraloDriver_StopDiscovery();
}
