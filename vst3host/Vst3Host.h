// tiralo-vst3-host: scan mode lists the effects of one VST 3 bundle; run mode hosts one
// effect on the plug-in host protocol, with its editor window and state.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "platform/ui/EventLoop.h"
#include "pluginhost/FrameReader.h"

namespace tiralo::vst3host {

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
