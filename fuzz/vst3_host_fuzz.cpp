// tiralo-vst3-host in run mode on a test plug-in, driven by the fuzz input: the frame stream
// (PCM blocks and commands) through the host's own reader and frame handler, commands then
// handled as the main thread handles them. Built a second time (TIRALO_FUZZ_STATE_TEXT) to
// take the input as the bytes behind a "setState" text: the TV31 container and the plug-in's
// own state reader.
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz/HostFuzzSupport.h"
#include "pluginhost/Base64.h"
#include "vst3host/Module.h"
#include "vst3host/StateContainer.h"
#include "vst3host/Vst3Host.h"

using namespace tiralo;

namespace {

pluginhost::FrameHandler* gHandler = nullptr;

// The key of the bundle's first effect class, as scan mode gives it.
std::string firstEffectKey(const std::string& bundle) {
  std::string error;
  auto module = vst3::Module::create(bundle, error);
  if (!module) return {};
  for (const auto& c : module->classes())
    if (vst3::isEffect(c)) return pluginhost::base64UrlEncode(c.id.data(), c.id.size());
  return {};
}

#ifdef TIRALO_FUZZ_STATE_TEXT
// Checks the container split against the bytes: both parts inside, in order, lengths as read.
void checkContainer(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  vst3::StateParts parts;
  if (vst3::parseStateContainer(bytes, parts) != vst3::StateParse::Ok) return;
  const uint8_t* end = bytes.data() + bytes.size();
  if (parts.component != bytes.data() + 8 || parts.component + parts.componentSize > end ||
      parts.controller != parts.component + parts.componentSize + 4 ||
      parts.controller + parts.controllerSize > end)
    __builtin_trap();
  const auto rebuilt =
      vst3::buildStateContainer({parts.component, parts.component + parts.componentSize},
                                {parts.controller, parts.controller + parts.controllerSize});
  if (std::memcmp(rebuilt.data(), bytes.data(), rebuilt.size()) != 0) __builtin_trap();
}
#endif

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::discardStdout();
  const std::string bundle = std::string(TIRALO_VST3_FIXTURES) + "/" TIRALO_FUZZ_BUNDLE;
  const std::string key = firstEffectKey(bundle);
  if (key.empty()) {
    std::fprintf(stderr, "no effect in %s\n", bundle.c_str());
    std::abort();
  }
  gHandler = &vst3host::prepareRun(bundle, key, "48000", fuzz::makeQueueLoop);
  // Run mode never tears its plug-in down (the program ends with _exit); at exit the plug-in's
  // own static objects are gone before the host's, so neither does this target. libFuzzer
  // reports faults through _Exit, not exit, so no status is lost here.
  std::atexit([] { std::_Exit(0); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
#ifdef TIRALO_FUZZ_STATE_TEXT
  checkContainer(data, size);
  gHandler->postCommand({{"cmd", "setState"}, {"state", pluginhost::base64Encode(data, size)}});
  gHandler->postCommand({{"cmd", "getState"}, {"id", 1}});
  fuzz::QueueLoop::drain();
#else
  fuzz::serveInput(data, size, *gHandler);
#endif
  return 0;
}
