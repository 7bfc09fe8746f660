// tiralo-vst3-host: scan mode lists the effects of one VST 3 bundle; run mode hosts one
// effect on the plug-in host protocol, with its editor window and state.
#pragma once
#include <functional>
#include <memory>

#include "platform/ui/EventLoop.h"

namespace tiralo::vst3host {

// The whole program after SIGPIPE is ignored; makeLoop supplies the main thread's loop.
int hostMain(int argc, char** argv,
             const std::function<std::unique_ptr<ui::EventLoop>()>& makeLoop);

}  // namespace tiralo::vst3host
