// tiralo-input-inject's JSON command lines: the decoder and the command loop with its
// injector on the recording event system, permission granted, line by line as the program
// splits them (LF, an optional CR before it). Nothing stays held after releaseAll().
#include <string_view>

#include "inject/Command.h"
#include "inject/CommandLoop.h"
#include "inject/Injector.h"
#include "platform/events/sim/SimEventSystem.h"

using namespace tiralo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  events::sim::SimEventSystem system;
  system.setTrusted(true);
  system.setNow(100.0);
  inject::Injector injector(system);
  inject::CommandLoop loop(injector, [](std::string_view) { return true; });
  if (loop.start() != inject::CommandLoop::Next::Continue) __builtin_trap();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    const size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    inject::decodeCommand(line);
    if (loop.handleLine(line) == inject::CommandLoop::Next::End) break;
    system.advance(0.01);
  }
  injector.releaseAll();
  if (!injector.heldButtons.empty() || !injector.heldKeys.empty()) __builtin_trap();
  return 0;
}
