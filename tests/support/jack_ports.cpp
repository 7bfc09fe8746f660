// jack-ports: lists every port a JACK client sees, one "<name>\t<type>" line each, the way a
// DAW lists them. Loads libjack at run time so that pw-jack decides which JACK it is
// (PipeWire's, here); no JACK headers are needed for these few calls.
#include <dlfcn.h>

#include <cstdio>

namespace {
using OpenFn = void* (*)(const char*, int, int*, ...);
using GetPortsFn = const char** (*)(void*, const char*, const char*, unsigned long);
using PortByNameFn = void* (*)(void*, const char*);
using PortTypeFn = const char* (*)(const void*);
using FreeFn = void (*)(void*);
using CloseFn = int (*)(void*);
constexpr int kNoStartServer = 0x01;
}  // namespace

int main() {
  void* lib = dlopen("libjack.so.0", RTLD_NOW);
  if (!lib) {
    std::fprintf(stderr, "jack-ports: %s\n", dlerror());
    return 2;
  }
  auto open = reinterpret_cast<OpenFn>(dlsym(lib, "jack_client_open"));
  auto getPorts = reinterpret_cast<GetPortsFn>(dlsym(lib, "jack_get_ports"));
  auto byName = reinterpret_cast<PortByNameFn>(dlsym(lib, "jack_port_by_name"));
  auto portType = reinterpret_cast<PortTypeFn>(dlsym(lib, "jack_port_type"));
  auto freeFn = reinterpret_cast<FreeFn>(dlsym(lib, "jack_free"));
  auto closeFn = reinterpret_cast<CloseFn>(dlsym(lib, "jack_client_close"));
  if (!open || !getPorts || !byName || !portType || !freeFn || !closeFn) {
    std::fprintf(stderr, "jack-ports: libjack lacks a function\n");
    return 2;
  }
  int status = 0;
  void* client = open("jack-ports", kNoStartServer, &status);
  if (!client) {
    std::fprintf(stderr, "jack-ports: no JACK server (status %d)\n", status);
    return 1;
  }
  const char** ports = getPorts(client, nullptr, nullptr, 0);
  for (const char** p = ports; p && *p; ++p) {
    void* port = byName(client, *p);
    std::printf("%s\t%s\n", *p, port ? portType(port) : "?");
  }
  if (ports) freeFn(ports);
  closeFn(client);
  return 0;
}
