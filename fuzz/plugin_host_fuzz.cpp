// tiralo-plugin-host in run mode on the LV2 test gain (its own state through the state
// extension), driven by the fuzz input: the frame stream (PCM blocks and commands) through
// the host's own reader and frame handler, commands then handled as the main thread handles
// them. Built a second time (TIRALO_FUZZ_STATE_TEXT) to take the input as the bytes behind a
// "setState" text: the property-list state and what the effect does with it.
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "auhost/PluginHost.h"
#include "auhost/PluginKey.h"
#include "auhost/StateCodec.h"
#include "fuzz/HostFuzzSupport.h"
#include "pluginhost/Base64.h"
#include "pluginhost/Protocol.h"

using namespace tiralo;

namespace {

pluginhost::FrameHandler* gHandler = nullptr;

#ifdef TIRALO_FUZZ_STATE_TEXT
// A decoded state encodes to a text that decodes to the same state.
void checkRoundTrip(const uint8_t* data, size_t size) {
  const auto state = auhost::decodeState(pluginhost::base64Encode(data, size));
  if (!state) return;
  std::string ignored;
  for (const auto& [key, value] : *state) {
    if (value.number != value.number) return;  // NaN equals nothing, itself included
    // A key that is no UTF-8 is written as something else; the effect never gives one.
    if (!pluginhost::serialize(nlohmann::json(key), ignored)) return;
  }
  const std::string text = auhost::encodeState(*state);
  if (text.empty()) return;
  const auto again = auhost::decodeState(text);
  if (!again || *again != *state) __builtin_trap();
}
#endif

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::discardStdout();
  setenv("LV2_PATH", TIRALO_LV2_FIXTURES, 1);
  static const auhost::Services services{effects::createEffectService, fuzz::makeQueueLoop};
  const uint64_t h = auhost::fnv1a64("urn:tiralo:tests:gain");
  const std::string key = auhost::pluginKey(auhost::kTypeEffect, uint32_t(h >> 32), uint32_t(h));
  gHandler = &auhost::prepareRun(key, "48000", services);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
#ifdef TIRALO_FUZZ_STATE_TEXT
  checkRoundTrip(data, size);
  gHandler->postCommand({{"cmd", "setState"}, {"state", pluginhost::base64Encode(data, size)}});
  gHandler->postCommand({{"cmd", "getState"}, {"id", 1}});
  fuzz::QueueLoop::drain();
#else
  fuzz::serveInput(data, size, *gHandler);
#endif
  return 0;
}
