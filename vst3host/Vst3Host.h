// tiralo-vst3-host: scan mode lists the effects of one VST 3 bundle; run mode hosts one
// effect on the plug-in host protocol, with its editor window and state.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/EventLoop.h"
#include "pluginhost/FrameReader.h"

namespace tiralo::vst3host {

// The command line, read before anything loads: scan <bundle> | run <bundle> <key> <sampleRate>
// (surplus arguments ignored). error is the failure run mode reports instead of loading, or,
// for a command line of neither form, the usage text.
struct CommandLine {
  enum class Mode { Usage, Scan, Run };
  Mode mode = Mode::Usage;
  std::string bundle;
  std::vector<uint8_t> classId;  // run: the key's 16 bytes
  double sampleRate = 0;         // run
  const char* error = nullptr;
};
CommandLine parseCommandLine(int argc, char** argv);

// The whole program after SIGPIPE is ignored; makeLoop supplies the main thread's loop.
int hostMain(int argc, char** argv,
             const std::function<std::unique_ptr<ui::EventLoop>()>& makeLoop);

// Run mode's set-up, as "run <bundle> <key> <sampleRate>" does it (a failure ends the process
// with its status), without the audio thread and the loop: the host's frame handler, whose
// commands go to the loop makeLoop made. Lets one thread drive the host frame by frame.
pluginhost::FrameHandler& prepareRun(
    const std::string& bundle, const std::string& key, const std::string& rateText,
    const std::function<std::unique_ptr<ui::EventLoop>()>& makeLoop);

}  // namespace tiralo::vst3host
