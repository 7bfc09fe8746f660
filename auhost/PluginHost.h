// tiralo-plugin-host: list mode lists the installed effects of the platform's plug-in service;
// run mode hosts one of them on the plug-in host protocol, with its editor window and state.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "auhost/PluginKey.h"
#include "platform/effects/EffectService.h"
#include "platform/ui/EventLoop.h"
#include "pluginhost/FrameReader.h"

namespace tiralo::auhost {

struct Services {
  std::function<std::unique_ptr<effects::EffectService>()> effects;
  std::function<std::unique_ptr<ui::EventLoop>()> loop;
};

// The command line, read before anything starts: list | run <key> <sampleRate> (surplus
// arguments ignored). A command line of neither form is Fail, with the text to report.
struct CommandLine {
  enum class Mode { Fail, List, Run };
  Mode mode = Mode::Fail;
  KeyParts key;           // run
  double sampleRate = 0;  // run
  const char* error = nullptr;
};
CommandLine parseCommandLine(int argc, char** argv);

// The whole program after SIGPIPE is ignored.
int hostMain(int argc, char** argv, const Services& services);

// Run mode's set-up, as "run <key> <sampleRate>" does it (a failure ends the process with its
// status), without the audio thread and the loop: the host's frame handler, whose commands go
// to the loop services.loop made. Lets one thread drive the host frame by frame.
pluginhost::FrameHandler& prepareRun(const std::string& key, const std::string& rateText,
                                     const Services& services);

}  // namespace tiralo::auhost
