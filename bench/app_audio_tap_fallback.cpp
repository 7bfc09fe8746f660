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

#include "packet/Packet.h"
#include "tests/support/TestDesktop.h"

using namespace std::chrono_literals;
using tiralo::testing::ChildProcess;
using tiralo::testing::TestDesktop;

namespace {

const std::string kProgram = TIRALO_NO_TAPS_PROGRAM;

// User + system CPU seconds of a process so far.
double cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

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
    const double tap0 = cpu_seconds(tap.pid()), rec0 = cpu_seconds(rec.pid());
    std::this_thread::sleep_for(std::chrono::duration<double>(window));
    const double tap1 = cpu_seconds(tap.pid()), rec1 = cpu_seconds(rec.pid());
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
  std::vector<double> delaysMs;
  uint32_t rate = 0, maxFrames = 0;
  size_t pos = 0;
  while (pos + 32 <= out.size()) {
    tiralo::PacketHeader h;
    if (tiralo::tiralo_packet_decode_header(out.data() + pos, &h) != tiralo::PacketDecode::Ok)
      return fail("corrupt packet stream");
    const size_t end = pos + 32 + h.payloadBytes;
    if (end > out.size()) break;
    rate = h.sampleRate;
    maxFrames = std::max(maxFrames, h.frames);
    bool click = false;
    for (size_t i = 0; i < size_t(h.frames) * h.channels && !click; ++i) {
      float v;
      std::memcpy(&v, out.data() + pos + 32 + i * 4, 4);
      click = v > 0.5f;
    }
    if (click) {
      // The first chunk on the pipe that completed this packet.
      auto it = std::find_if(arrivals.begin(), arrivals.end(),
                             [&](const auto& a) { return a.first >= end; });
      const auto at = (it == arrivals.begin() ? arrivals.front() : *(it - 1)).second;
      const uint64_t atNs = uint64_t(
          std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
      uint64_t best = 0;
      for (uint64_t c : clicks)
        if (c <= atNs) best = std::max(best, c);
      if (best && atNs - best < 500'000'000ull) delaysMs.push_back(double(atNs - best) / 1e6);
    }
    pos = end;
  }
  if (delaysMs.empty()) return fail("no click came through");
  std::sort(delaysMs.begin(), delaysMs.end());
  const double packetMs = rate ? 1000.0 * maxFrames / rate : 0;
  std::printf(
      "Click to stdout (%zu clicks): median %.2f ms, p90 %.2f ms, max %.2f ms; packets of %u "
      "frames at %u Hz (%.2f ms)\n",
      delaysMs.size(), delaysMs[delaysMs.size() / 2], delaysMs[delaysMs.size() * 9 / 10],
      delaysMs.back(), maxFrames, rate, packetMs);
  return 0;
}
