// The stand-in scenario readers, each on the same bytes: the audio world (the scenario
// parser; plug-in bundles are not loaded, a scenario names them by path), the MIDI service's
// options and the event system's script, the last two through a file path as their programs
// read them. A scenario may name log files the stand-ins append to; those point at /dev/null
// here, so a run never writes files where the fuzzer's mutations say.
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "platform/audio/sim/SimAudioSystem.h"
#include "platform/events/sim/SimEventSystem.h"
#include "platform/midi/sim/SimMidiService.h"

using namespace tiralo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string error;
  audio::SimScenario scenario;
  if (!audio::sim_parse_scenario(text, scenario, error) && error.empty()) __builtin_trap();

  std::string safe = text;
  try {
    auto j = nlohmann::json::parse(text);
    bool rewritten = false;
    if (j.is_object() && j.contains("eventLog")) j["eventLog"] = "/dev/null", rewritten = true;
    if (j.is_object() && j.contains("midi") && j["midi"].is_object() && j["midi"].contains("log")) {
      j["midi"]["log"] = "/dev/null";
      rewritten = true;
    }
    if (rewritten) safe = j.dump();
  } catch (const nlohmann::json::exception&) {
  }
  const int fd = fuzz::inputFd(reinterpret_cast<const uint8_t*>(safe.data()), safe.size());
  if (fd < 0) return 0;
  const std::string path = fuzz::fdPath(fd);
  error.clear();
  auto midi = midi::sim_midi_service_from_file(path, error);
  if (!midi && error.empty()) __builtin_trap();
  midi.reset();
  events::sim::SimEventSystem events;
  events::sim::loadScenario(events, path);
  close(fd);
  return 0;
}
