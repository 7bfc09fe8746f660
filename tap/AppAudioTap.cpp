/*
 * Parses the command line into a TapCommand, starts the audio output writer, starts at most one
 * runner for the chosen mode, then parks the main thread in sigwait until SIGINT or SIGTERM. On
 * that signal stopSequence stops whichever runner was kept, stops the writer and exits with status
 * 0. The runner pointers are file-level state that the capture code fills and stopSequence reads.
 * App capture tries a Core Audio process tap first and falls back to a ScreenCaptureKit runner
 * started on a detached thread. Device and global modes end the process with status 1 when their
 * runner will not start.
 */
#include "tap/AppAudioTap.h"

#include <signal.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tap/AudioOutput.h"
#include "tap/Inventory.h"
#include "tap/Runners.h"
#include "tap/Support.h"
#include "tap/Text.h"

namespace tiralo::tap {

namespace {

// Process-wide, set by the main thread before it waits for a stop signal.
std::vector<std::string> args;
// At most one of these is set in a run, and stopSequence stops each one that is non-null. The
// ScreenCaptureKit fallback is held in none of them.
std::shared_ptr<CoreAudioProcessTapRunner> activeAppRunner;
std::unique_ptr<CoreAudioDeviceOutputTapRunner> activeDeviceRunner;
std::unique_ptr<CoreAudioGlobalTapRunner> activeGlobalRunner;

const char* const kUsage =
    "Usage: tiralo-app-audio-tap list | capture [app <pid> | device <uid> [channelRoute] | "
    "global]\n";

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Returns the name of the first running application with this pid. An unknown pid, or an absent or
// empty name, gives "Application".
std::string applicationName(TapPlatform& platform, int32_t pid) {
  for (const auto& app : platform.workspace.runningApplications())
    if (app.processIdentifier == pid) {
      if (app.localizedName && !app.localizedName->empty()) return *app.localizedName;
      break;
    }
  return "Application";
}

void captureApp(TapPlatform& platform, int32_t pid, bool announceFallback) {
  const std::string name = applicationName(platform, pid);
  auto runner = CoreAudioProcessTapRunner::create(platform, pid, name);
  if (runner->start()) {
    activeAppRunner = std::move(runner);
    return;
  }
  runner.reset();
  if (announceFallback)
    statusLine("INFO: Falling back to ScreenCaptureKit audio tap for " + oneLine(name) + " (PID " +
               std::to_string(pid) + ")...\n");
  // The task owns the runner; once started it lives as long as the process does.
  auto* fallback = new ScreenCaptureKitAudioTapRunner(platform, pid);
  // start runs off the main thread so that the main thread goes on to sigwait. A start error ends
  // the process with status 1; on success the thread simply ends.
  std::thread([fallback] {
    if (auto error = fallback->start()) {
      statusLine("ERROR: Failed to start app capture: " + oneLine(*error) + "\n");
      exitProcessNow(1);
    }
  }).detach();
}

// Runs on the main thread once a stop signal has been taken: outside signal context.
[[noreturn]] void stopSequence() {
  // Runners stop before the writer, so no IO procedure is still feeding the queue when it stops
  // taking packets. The writer then writes out what is already queued before it ends.
  if (activeGlobalRunner) activeGlobalRunner->stop();
  if (activeDeviceRunner) activeDeviceRunner->stop();
  if (activeAppRunner) activeAppRunner->stop();
  tiralo_audio_output_stop();
  exitProcessNow(0);
}

}  // namespace

void blockStopSignals() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Examples: no argument or "list" gives List, and "capture" alone gives CaptureGlobal. "capture
// app 123" gives CaptureApp with pid 123 and the fallback announced, while "capture 123" gives the
// same pid without the announcement. "capture app" without a pid, or "capture device" without a
// UID, gives Idle. Any other first word gives Usage.
TapCommand parseTapCommandLine(const std::vector<std::string>& args) {
  TapCommand command;
  if (args.size() < 2 || args[1] == "list") {
    command.kind = TapCommand::Kind::List;
    return command;
  }
  if (args[1] != "capture") return command;  // usage
  const std::string mode = args.size() > 2 ? args[2] : "global";
  int32_t pid = 0;
  if (mode == "app" && args.size() > 3 && parseInt32(args[3], pid)) {
    command.kind = TapCommand::Kind::CaptureApp;
    command.pid = pid;
    command.announceFallback = true;
  } else if (mode == "device" && args.size() > 3) {
    command.kind = TapCommand::Kind::CaptureDevice;
    command.deviceUID = args[3];
    command.channelRoute = args.size() > 4 ? args[4] : std::string("1-2");
  } else if (mode == "global" || mode == "system") {
    command.kind = TapCommand::Kind::CaptureGlobal;
  } else if (parseInt32(mode, pid)) {
    command.kind = TapCommand::Kind::CaptureApp;
    command.pid = pid;
  } else {
    command.kind = TapCommand::Kind::Idle;
  }
  return command;
}

int tiralo_app_audio_tap_main(int argc, char** argv, TapPlatform& platform) {
  buildKnownBundleTables();
  args.assign(argv, argv + argc);
  const TapCommand command = parseTapCommandLine(args);
  if (command.kind == TapCommand::Kind::List) {
    listRunningAudioApps(platform.workspace);
    return 0;
  }
  // Any runner left from an earlier call is dropped before a new mode starts; List returns before
  // this point and leaves them as they are.
  activeAppRunner.reset();
  activeDeviceRunner.reset();
  activeGlobalRunner.reset();
  if (command.kind == TapCommand::Kind::Usage) {
    std::fputs(kUsage, stdout);
    std::fflush(stdout);
    return 1;
  }
  // The writer starts before the mode is acted on, also when nothing will be captured.
  if (tiralo_audio_output_start() != 0) {
    statusLine("ERROR: Failed to start the audio output writer thread.\n");
    return 1;
  }
  switch (command.kind) {
    case TapCommand::Kind::CaptureApp:
      captureApp(platform, command.pid, command.announceFallback);
      break;
    case TapCommand::Kind::CaptureDevice: {
      auto runner = std::make_unique<CoreAudioDeviceOutputTapRunner>(platform, command.deviceUID,
                                                                     command.channelRoute);
      if (!runner->start()) {
        statusLine("ERROR: Failed to start Device Output Tap on " + oneLine(command.deviceUID) +
                   "\n");
        exitProcessNow(1);
      }
      activeDeviceRunner = std::move(runner);
      break;
    }
    case TapCommand::Kind::CaptureGlobal: {
      auto runner = std::make_unique<CoreAudioGlobalTapRunner>(platform);
      if (!runner->start()) {
        statusLine("ERROR: Failed to start Global Computer Audio Tap\n");
        exitProcessNow(1);
      }
      activeGlobalRunner = std::move(runner);
      break;
    }
    case TapCommand::Kind::List:
    case TapCommand::Kind::Usage:
    // Idle still starts the writer and waits for a signal, just like the capture modes.
    case TapCommand::Kind::Idle:
      break;
  }
  // Capturing or idle, the program waits here until it is signalled.
  const sigset_t set = stopSignals();
  // sigwait needs the signals blocked in the waiting thread, and this call makes sure that holds
  // in the main thread.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  for (;;) {
    int signo = 0;
    // Any return other than SIGINT or SIGTERM is ignored and the loop waits again. stopSequence
    // never returns.
    if (sigwait(&set, &signo) == 0 && (signo == SIGINT || signo == SIGTERM)) stopSequence();
  }
}

}  // namespace tiralo::tap
