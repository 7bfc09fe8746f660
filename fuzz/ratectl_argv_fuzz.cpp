// ratectl's command line: the input split at NUL bytes into argv, run through the program's
// own entry on a stand-in world of two devices. "watch" runs until a signal, so it is left out.
#include <cstring>
#include <string>
#include <vector>

#include "devices/Ratectl.h"
#include "platform/audio/sim/SimAudioSystem.h"

using namespace tiralo;

namespace {
const char* kWorld = R"({"devices": [
  {"id": 40, "name": "Studio Interface", "uid": "studio-1", "nominalRate": 48000,
   "rates": [44100, 48000, 96000], "input": {"streams": [2, 2]}, "output": {"streams": [2]}},
  {"id": 41, "name": "USB Mic", "uid": "mic-1", "nominalRate": 44100, "rates": [44100, 48000],
   "input": {"streams": [1]}}],
  "defaultInput": 40, "defaultOutput": 40})";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args{"ratectl"};
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(char(data[i]));
    }
  }
  if (size > 0) args.push_back(current);
  if (args.size() > 1 && args[1] == "watch") return 0;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string error;
  auto sys = audio::sim_audio_system_from_json(kWorld, error);
  if (!sys) __builtin_trap();
  const int status = ratectl_main(int(args.size()), argv.data(), *sys);
  if (status != 0 && status != 1) __builtin_trap();
  return 0;
}
