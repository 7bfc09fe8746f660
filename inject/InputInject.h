// tiralo-input-inject as a process: reads command lines from standard input, writes replies
// to standard output, and lets go of every held button and key on every way out (quit, end
// of input, SIGTERM/SIGINT/SIGHUP, a reader that went away, process exit). Exit status 0.
#pragma once
#include "platform/events/EventSystem.h"

namespace tiralo::inject {

// Runs the helper on the given platform until it ends; never returns (exits with 0).
[[noreturn]] void runInputInject(events::EventSystem& system);

}  // namespace tiralo::inject
