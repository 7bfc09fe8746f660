#include "screen/ScreenCaptureHelper.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/StatusLine.h"
#include "screen/ScreenRules.h"

namespace tiralo::screen {

std::unique_ptr<CaptureStreamHandler> globalStreamHandler;
std::unique_ptr<screencap::ScreenStream> globalActiveStream;

namespace {

// Descriptions come from outside; one message stays one line.
std::string oneLine(const std::string& text) {
  std::string s = text;
  for (auto& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}

}  // namespace

int listDisplays(screencap::ScreenCaptureSystem& system) {
  std::optional<screencap::ScreenContent> content;
  std::string error;
  if (!system.content(content, error)) {
    status_line(stderr, "Error getting shareable content: %s\n", oneLine(error).c_str());
    return 1;
  }
  if (!content) return 0;
  const std::string json = displaysJson(displayInfos(content->displays, system.mainDisplayId()));
  std::fputs((json + "\n").c_str(), stdout);
  std::fflush(stdout);
  return 0;
}

int captureDisplay(screencap::ScreenCaptureSystem& system, const CaptureOptions& options,
                   CaptureStreamHandler::ExitFn exitProcess) {
  std::optional<screencap::ScreenContent> content;
  std::string error;
  if (!system.content(content, error)) {
    status_line(stderr, "Error retrieving shareable content: %s\n", oneLine(error).c_str());
    return 1;
  }
  if (!content) {
    status_line(stderr, "No shareable content available.\n");
    return 1;
  }
  const ScreenDisplay* display =
      selectDisplay(content->displays, system.mainDisplayId(), options.displayId);
  if (!display) {
    status_line(stderr, "No display found to capture.\n");
    return 1;
  }
  const Exclusions exclusions = findExclusions(*content, options.appPid, options.bundleId);
  if (exclusions.applications.empty()) {
    status_line(stderr,
                "WARNING: the Tiralo application could not be identified in shareable content; "
                "Tiralo windows may appear in this capture\n");
  }
  const OutputSize size = outputSize(*display, options.maxWidth, options.maxHeight);

  screencap::StreamConfig config;
  config.displayId = display->id;
  config.excludedApplications = exclusions.applications;
  config.showsCursor = true;
  config.pixelFormat = screencap::kPixelFormat420v;
  config.queueDepth = 3;
  config.width = size.width;
  config.height = size.height;
  config.scalesToFit = true;
  config.intervalNumerator = 1;
  config.intervalTimescale = static_cast<int32_t>(options.fps);

  globalStreamHandler = std::make_unique<CaptureStreamHandler>(
      options.fps, [&system] { return system.mediaTime(); }, std::move(exitProcess));
  globalActiveStream = system.createStream(config, *globalStreamHandler, error);
  if (!globalActiveStream) {
    status_line(stderr, "Failed to initialize SCStream: %s\n", oneLine(error).c_str());
    return 1;
  }
  if (!globalActiveStream->start(error)) {
    status_line(stderr, "Failed to start SCStream capture: %s\n", oneLine(error).c_str());
    return 1;
  }
  status_line(stderr,
              "READY: ScreenCaptureKit capture active for display %u (%dx%d @ %lldfps, excluding "
              "Tiralo application pid %d, identified by %s)\n",
              display->id, size.width, size.height, static_cast<long long>(options.fps),
              options.appPid.value_or(0), exclusions.reasonText().c_str());
  return -1;
}

namespace {

// Exits from the sample or stream thread: what the process must say is already flushed, and
// nothing else may run while the other threads still use the capture.
[[noreturn]] void exitNow(int status) {
  std::fflush(stderr);
  _exit(status);
}

}  // namespace

int tiralo_screen_capture_main(int argc, char** argv, screencap::ScreenCaptureSystem& system) {
  globalActiveStream.reset();
  globalStreamHandler.reset();
  // A closed reader must show up as a failed write, which ends the capture in order.
  signal(SIGPIPE, SIG_IGN);
  const CommandLine cl = parseCommandLine(std::vector<std::string>(argv, argv + argc));
  switch (cl.mode) {
    case Mode::usage:
      std::fputs(kUsageText, stdout);
      std::fflush(stdout);
      return 0;
    case Mode::list:
      return listDisplays(system);
    case Mode::capture:
      break;
  }
#ifdef F_SETPIPE_SZ
  // A frame is megabytes: a larger pipe takes it in a few wake-ups of the reader instead of
  // dozens. The reader may keep the pipe as it is; nothing depends on this.
  fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);
#endif
  const int status = captureDisplay(system, cl.options, [](int s) { exitNow(s); });
  if (status >= 0) return status;
  // From here on the stream's threads end the process.
  for (;;) pause();
}

}  // namespace tiralo::screen
