// tiralo-hardware-input on a private PipeWire session, measured beside a peer in the same
// run:
//   1. CPU time over a 10 s window while capturing a 2-channel and an 8-channel source,
//      beside pw-record capturing the same source to /dev/null at the same time (ratio).
//   2. Delay from a click entering the source (the start of the graph cycle that carried
//      it, on the graph's CLOCK_MONOTONIC) to the bytes of its packet arriving on our end of
//      the program's stdout pipe; set beside the graph's cycle period.
// Usage: hardware_input_pipewire_bench [seconds]   (default 10). Exit 1 when the session or
// a program cannot be started.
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
#include "tests/support/PwTestSupport.h"

using namespace std::chrono_literals;
using tiralo::testing::ChildProcess;
using tiralo::testing::PwSession;
using tiralo::testing::ToneNode;
using tiralo::testing::ToneSpec;

namespace {

const std::string kProgram = std::string(TIRALO_BIN_DIR) + "/tiralo-hardware-input";

int fail(const std::string& what) {
  std::fprintf(stderr, "hardware_input_pipewire_bench: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const double window = argc > 1 ? std::atof(argv[1]) : 10.0;
  PwSession session;
  if (!session.ok()) return fail(session.error());

  std::printf("CPU over %.0f s, hardware-input beside pw-record on the same source:\n", window);
  std::printf("%8s %14s %14s %7s %12s\n", "channels", "hw-input ms", "pw-record ms", "ratio",
              "hw frames/s");
  for (unsigned channels : {2u, 8u}) {
    const std::string uid = "pwbench.src" + std::to_string(channels);
    ToneSpec node{uid, "Bench " + std::to_string(channels), channels, {}, {}};
    for (unsigned c = 0; c < channels; ++c)
      node.tones.push_back(std::to_string(c) + ":" + std::to_string(200 + 100 * c) + ":0.3");
    ToneNode src(node);
    if (!src.ready()) return fail("tone-source did not start");
    ChildProcess hw(kProgram, {uid});
    ChildProcess::Line ready;
    if (!hw.waitForLine("READY:", ready)) return fail("no READY: " + hw.stderrText());
    ChildProcess rec("/usr/bin/pw-record", {"--target", uid, "--channels", std::to_string(channels),
                                            "--format", "f32", "--rate", "48000", "/dev/null"});
    if (!rec.started()) return fail("pw-record did not start");
    std::this_thread::sleep_for(1s);  // both linked and running
    const double hw0 = tiralo::bench::cpu_seconds(hw.pid()), rec0 = tiralo::bench::cpu_seconds(rec.pid());
    const size_t bytes0 = hw.stdoutSize();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(window));
    const double hw1 = tiralo::bench::cpu_seconds(hw.pid()), rec1 = tiralo::bench::cpu_seconds(rec.pid());
    const size_t bytes1 = hw.stdoutSize();
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    hw.signal(SIGTERM);
    rec.signal(SIGTERM);
    const auto hwExit = hw.waitExit();
    rec.waitExit();
    if (!hwExit.exited || hwExit.code != 0) return fail("hardware-input did not stop cleanly");
    // Packets of 1024 frames: 32 header bytes each.
    const double frameBytes = channels * 4.0 + 32.0 / 1024.0;
    const double hwMs = (hw1 - hw0) * 1000, recMs = (rec1 - rec0) * 1000;
    std::printf("%8u %14.0f %14.0f %7.2f %12.0f\n", channels, hwMs, recMs,
                recMs > 0 ? hwMs / recMs : 0.0, double(bytes1 - bytes0) / frameBytes / secs);
  }

  // Latency: clicks every 250 ms on a silent 2-channel source.
  ToneNode clicker(
      {"pwbench.click", "Clicker", 2, {}, {"--click", "0.5", "--click-every", "0.25"}});
  if (!clicker.ready()) return fail("click source did not start");
  ChildProcess hw(kProgram, {"pwbench.click"});
  ChildProcess::Line ready;
  if (!hw.waitForLine("READY:", ready)) return fail("no READY: " + hw.stderrText());
  std::this_thread::sleep_for(std::chrono::duration<double>(std::max(window, 2.0)));
  hw.signal(SIGTERM);
  hw.waitExit();
  std::vector<uint64_t> clicks;
  for (const std::string& line : clicker.lines(200ms)) {
    unsigned long long ns = 0;
    unsigned off = 0;
    if (std::sscanf(line.c_str(), "CLICK %llu %u", &ns, &off) == 2) clicks.push_back(ns);
  }
  const std::vector<uint8_t> out = hw.stdoutBytes();
  const auto arrivals = hw.stdoutArrivals();
  const tiralo::bench::ClickDelays measured =
      tiralo::bench::click_delays(out, arrivals, clicks, 0.99f);
  if (measured.corrupt) return fail("corrupt packet stream");
  const std::vector<double>& delaysMs = measured.delaysMs;
  const uint32_t rate = measured.rate, maxFrames = measured.maxFrames;
  if (delaysMs.empty()) return fail("no click came through");
  const double period = rate ? 1000.0 * maxFrames / rate : 0;
  std::printf(
      "\nClick to stdout (%zu clicks): median %.2f ms, p90 %.2f ms, max %.2f ms; "
      "graph cycle %.2f ms (%u frames at %u Hz); median/cycle %.3f\n",
      delaysMs.size(), delaysMs[delaysMs.size() / 2], delaysMs[delaysMs.size() * 9 / 10],
      delaysMs.back(), period, maxFrames, rate,
      period > 0 ? delaysMs[delaysMs.size() / 2] / period : 0.0);
  return 0;
}
