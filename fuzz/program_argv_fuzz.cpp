// The command lines of the programs that read one, as argv: the first byte picks the program,
// the rest split at NUL bytes are its arguments after the program name. Each goes through the
// program's own parse step; where the program answers without starting work (a usage text, a
// list on the stand-in world) the program's own entry runs too. Capture and run modes stop at
// the parse (and, for the screen capture, the display, size and exclusion rules the options
// drive): past that they would load plug-ins or capture for good.
// tiralo-hardware-input and ratectl have targets of their own (hardware_device_fuzz,
// ratectl_argv_fuzz); tiralo-remote-producer, tiralo-midi-ports, tiralo-input-inject and
// tiralo-person-mask take no arguments (their main ignores them).
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/sim/SimTapSystem.h"
#include "platform/capture/sim/SimScreenCapture.h"
#include "platform/capture/sim/SimShareableContent.h"
#include "platform/system/sim/SimProcessTable.h"
#include "platform/workspace/sim/SimWorkspace.h"
#include "screen/ScreenCaptureHelper.h"
#include "screen/ScreenOptions.h"
#include "screen/ScreenRules.h"
#include "tap/AppAudioTap.h"
#ifdef TIRALO_FUZZ_VST3HOST
#include "vst3host/Vst3Host.h"
#endif
#ifdef TIRALO_FUZZ_AUHOST
#include "auhost/PluginHost.h"
#endif

using namespace tiralo;

namespace {

struct Argv {
  std::vector<std::string> args;
  std::vector<char*> pointers;
  explicit Argv(std::vector<std::string> a) : args(std::move(a)) {
    for (auto& s : args) pointers.push_back(s.data());
    pointers.push_back(nullptr);
  }
  int argc() const { return int(args.size()); }
  char** argv() { return pointers.data(); }
};

void appAudioTap(Argv& a) {
  const tap::TapCommand command = tap::parseTapCommandLine(a.args);
  if (command.kind == tap::TapCommand::Kind::CaptureApp && command.announceFallback &&
      a.args[2] != "app")
    __builtin_trap();
  if (command.kind != tap::TapCommand::Kind::Usage) return;
  static struct World {
    std::unique_ptr<audio::SimTapSystem> audio;
    std::unique_ptr<workspace::SimWorkspace> workspace;
    std::unique_ptr<capture::SimShareableContent> capture;
    std::unique_ptr<system::SimProcessTable> table;
  } w = [] {
    std::string e;
    World made{audio::sim_tap_system_from_json("", e), workspace::sim_workspace_from_json("", e),
               capture::sim_screen_capture_from_json("", e),
               system::sim_process_table_from_json("", e)};
    if (!made.audio || !made.workspace || !made.capture || !made.table) __builtin_trap();
    return made;
  }();
  tap::TapPlatform platform{*w.audio, *w.workspace, *w.capture, *w.table};
  if (tap::tiralo_app_audio_tap_main(a.argc(), a.argv(), platform) != 1) __builtin_trap();
}

void screenCapture(Argv& a) {
  const screen::CommandLine cl = screen::parseCommandLine(a.args);
  if (cl.mode == screen::Mode::capture) {
    // What the options decide before a stream starts: the display, who is left out, the size.
    static const screencap::ScreenContent content = [] {
      screencap::ScreenContent c;
      c.displays = {{69, 1512, 982, true, 3024, 1964}, {70, 1920, 1080, false, 0, 0}};
      c.applications = {{4321, "audio.Tiralo"}, {77, "com.example.Other"}};
      c.windows = {{1, screencap::ScreenApplication{4321, "audio.Tiralo"}}, {2, std::nullopt}};
      return c;
    }();
    const auto* display = screen::selectDisplay(content.displays, 69, cl.options.displayId);
    if (!display) __builtin_trap();
    const auto size = screen::outputSize(*display, cl.options.maxWidth, cl.options.maxHeight);
    if (size.width < 2 || size.height < 2 || size.width % 2 || size.height % 2) __builtin_trap();
    (void)screen::findExclusions(content, cl.options.appPid, cl.options.bundleId).reasonText();
    if (cl.options.fps < 1) __builtin_trap();
    return;
  }
  static std::unique_ptr<screencap::SimScreenCaptureSystem> sys = [] {
    std::string error;
    auto s = screencap::sim_screen_capture_from_json(
        R"({"displays": [{"id": 1, "width": 1920, "height": 1080}]})", error);
    if (!s) __builtin_trap();
    return s;
  }();
  const int status = screen::tiralo_screen_capture_main(a.argc(), a.argv(), *sys);
  if (status != 0 && status != 1) __builtin_trap();
}

#ifdef TIRALO_FUZZ_VST3HOST
void vst3Host(Argv& a) {
  const vst3host::CommandLine cl = vst3host::parseCommandLine(a.argc(), a.argv());
  if (cl.mode == vst3host::CommandLine::Mode::Run && !cl.error &&
      (cl.classId.size() != 16 || !(cl.sampleRate >= 8000 && cl.sampleRate <= 384000)))
    __builtin_trap();
  if (cl.mode == vst3host::CommandLine::Mode::Usage && !cl.error) __builtin_trap();
}
#endif

#ifdef TIRALO_FUZZ_AUHOST
void pluginHost(Argv& a) {
  const auhost::CommandLine cl = auhost::parseCommandLine(a.argc(), a.argv());
  if (cl.mode == auhost::CommandLine::Mode::Run &&
      (!(cl.sampleRate >= 8000 && cl.sampleRate <= 384000) ||
       (cl.key.type != auhost::kTypeEffect && cl.key.type != auhost::kTypeMusicEffect)))
    __builtin_trap();
  if (cl.mode == auhost::CommandLine::Mode::Fail && !cl.error) __builtin_trap();
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kPrograms[] = {"tiralo-app-audio-tap", "tiralo-screen-capture",
                                          "tiralo-vst3-host", "tiralo-plugin-host"};
  const unsigned program = data[0] % 4;
  std::vector<std::string> args{kPrograms[program]};
  std::string current;
  for (size_t i = 1; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(char(data[i]));
    }
  }
  if (size > 1) args.push_back(current);
  Argv a(std::move(args));
  switch (program) {
    case 0:
      appAudioTap(a);
      break;
    case 1:
      screenCapture(a);
      break;
#ifdef TIRALO_FUZZ_VST3HOST
    case 2:
      vst3Host(a);
      break;
#endif
#ifdef TIRALO_FUZZ_AUHOST
    case 3:
      pluginHost(a);
      break;
#endif
    default:
      break;
  }
  return 0;
}
