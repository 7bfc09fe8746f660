// tiralo-app-audio-tap's screen-capture fallback on PipeWire (the program as a machine
// without process taps runs it), on a private desktop, measured beside a peer in the same
// run:
//   1. CPU time over a window (default 10 s) while capturing one tone-playing application,
//      beside pw-record recording that application's stream to /dev/null at the same time.
//   2. Delay from a click entering the application's stream (the start of the graph cycle
//      that carried it) to the bytes of its packet arriving on our end of stdout, beside the
//      graph's cycle period.
// Usage: app_audio_tap_fallback_bench [seconds]. Exit 1 when something cannot be started.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/CaptureBench.h"
#include "packet/Packet.h"
#include "tests/support/TestDesktop.h"

using namespace std::chrono_literals;
using tiralo::testing::ChildProcess;
using tiralo::testing::TestDesktop;

namespace {

const std::string kProgram = TIRALO_NO_TAPS_PROGRAM;

int fail(const std::string& what) {
  std::fprintf(stderr, "app_audio_tap_fallback_bench: %s\n", what.c_str());
  return 1;
}

std::vector<std::string> stdoutLines(ChildProcess& p) {
  const auto bytes = p.stdoutBytes();
  std::vector<std::string> out;
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const double window = argc > 1 ? std::atof(argv[1]) : 10.0;
  TestDesktop desktop;
  if (!desktop.ok()) return fail(desktop.error());

  {
    auto app = desktop.startApp({"--name", "Bench Player", "--tone", "440:0.3"});
    if (!app) return fail(desktop.error());
    unsigned node = 0;
    app->waitForStdout(
        [&](const std::vector<uint8_t>& o) {
          const std::string s(o.begin(), o.end());
          return s.find("TONE ") != std::string::npos && s.back() == '\n';
        },
        5s);
    for (const auto& l : stdoutLines(*app)) std::sscanf(l.c_str(), "TONE %u", &node);
    if (!node) return fail("the application's stream has no node");
    ChildProcess tap(kProgram, {"capture", "app", std::to_string(app->pid())});
    if (!tap.waitForLine("READY:", 10s)) return fail("no READY: " + tap.stderrText());
    ChildProcess rec("/usr/bin/pw-record", {"--target", std::to_string(node), "--format", "f32",
                                            "--rate", "48000", "--channels", "2", "/dev/null"});
    if (!rec.started()) return fail("pw-record did not start");
    std::this_thread::sleep_for(1s);
    const double tap0 = tiralo::bench::cpu_seconds(tap.pid()), rec0 = tiralo::bench::cpu_seconds(rec.pid());
    std::this_thread::sleep_for(std::chrono::duration<double>(window));
    const double tap1 = tiralo::bench::cpu_seconds(tap.pid()), rec1 = tiralo::bench::cpu_seconds(rec.pid());
    tap.signal(SIGTERM);
    rec.signal(SIGTERM);
    const auto tapExit = tap.waitExit();
    rec.waitExit();
    if (!tapExit.exited || tapExit.code != 0) return fail("the program did not stop cleanly");
    const double tapMs = (tap1 - tap0) * 1000, recMs = (rec1 - rec0) * 1000;
    std::printf("CPU over %.0f s capturing one application (fallback beside pw-record):\n", window);
    std::printf("  fallback %.0f ms, pw-record %.0f ms, ratio %.2f\n", tapMs, recMs,
                recMs > 0 ? tapMs / recMs : 0.0);
  }

  // Delay: a silent stream with clicks every 250 ms.
  auto clicker =
      desktop.startApp({"--name", "Clicker", "--tone", "440:0", "--click-every", "0.25"});
  if (!clicker) return fail(desktop.error());
  ChildProcess tap(kProgram, {"capture", std::to_string(clicker->pid())});
  if (!tap.waitForLine("READY:", 10s)) return fail("no READY: " + tap.stderrText());
  std::this_thread::sleep_for(std::chrono::duration<double>(std::max(window, 2.0)));
  tap.signal(SIGTERM);
  tap.waitExit();
  std::vector<uint64_t> clicks;
  for (const auto& line : stdoutLines(*clicker)) {
    unsigned long long ns = 0;
    if (std::sscanf(line.c_str(), "CLICK %llu", &ns) == 1) clicks.push_back(ns);
  }
  std::string quantum;
  desktop.pw().run("pw-metadata -n settings 0 clock.quantum 2>/dev/null", &quantum);
  const std::vector<uint8_t> out = tap.stdoutBytes();
  const auto arrivals = tap.stdoutArrivals();
  const tiralo::bench::ClickDelays measured =
      tiralo::bench::click_delays(out, arrivals, clicks, 0.5f);
  if (measured.corrupt) return fail("corrupt packet stream");
  const std::vector<double>& delaysMs = measured.delaysMs;
  const uint32_t rate = measured.rate, maxFrames = measured.maxFrames;
  if (delaysMs.empty()) return fail("no click came through");
  const double packetMs = rate ? 1000.0 * maxFrames / rate : 0;
  std::printf(
      "Click to stdout (%zu clicks): median %.2f ms, p90 %.2f ms, max %.2f ms; packets of %u "
      "frames at %u Hz (%.2f ms)\n",
      delaysMs.size(), delaysMs[delaysMs.size() / 2], delaysMs[delaysMs.size() * 9 / 10],
      delaysMs.back(), maxFrames, rate, packetMs);
  return 0;
}
