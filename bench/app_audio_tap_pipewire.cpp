// tiralo-app-audio-tap `capture app <pid>` on a private PipeWire session, measured beside a
// peer in the same run:
//   1. CPU time over a window (default 10 s) while capturing one application playing a
//      stereo tone, beside pw-record capturing the same application's stream node to
//      /dev/null over the same window (ratio; goal: within 2x).
//   2. Delay from a click the application writes (the start of the graph cycle that carried
//      it, on the graph's CLOCK_MONOTONIC) to the bytes of its packet arriving on our end of
//      the program's stdout pipe, beside the graph's cycle (goal: within one cycle + 2 ms).
// Usage: app_audio_tap_pipewire_bench [seconds]. Exit 1 when the session or a program cannot
// be started.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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

const std::string kProgram = std::string(TIRALO_BIN_DIR) + "/tiralo-app-audio-tap";

// CPU seconds per thread of a process so far, keyed by thread ID, with the thread's name and
// where it waits now.
struct ThreadCpu {
  int tid;
  std::string name;
  double seconds;
};
std::vector<ThreadCpu> thread_cpu(pid_t pid) {
  std::vector<ThreadCpu> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const int tid = std::atoi(entry.path().filename().c_str());
    std::ifstream comm(entry.path() / "comm"), wchan(entry.path() / "wchan");
    std::string name, waits;
    std::getline(comm, name);
    // What it waits in tells the threads apart: the writer sleeps in nanosleep.
    std::getline(wchan, waits);
    if (!waits.empty() && waits != "0") name += "/" + waits;
    std::ifstream f(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    out.push_back({tid, name, double(utime + stime) / double(sysconf(_SC_CLK_TCK))});
  }
  return out;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "app_audio_tap_pipewire_bench: %s\n", what.c_str());
  return 1;
}

// The capture of one application, started as the host application starts it.
bool start_capture(ChildProcess& tap, pid_t app, std::string& error) {
  ChildProcess::Options options;
  options.unset = {"DISPLAY"};
  if (!tap.start(kProgram, {"capture", "app", std::to_string(app)}, options)) {
    error = "the program did not start";
    return false;
  }
  ChildProcess::Line ready;
  if (!tap.waitForLine("READY:", ready)) {
    error = "no READY: " + tap.stderrText();
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const double window = argc > 1 ? std::atof(argv[1]) : 10.0;
  PwSession session;
  if (!session.ok()) return fail(session.error());
  // The machine's speakers, where the application plays.
  if (session.run("pw-cli create-node adapter '{ factory.name=support.null-audio-sink "
                  "node.name=bench.speakers media.class=Audio/Sink object.linger=true "
                  "audio.position=[FL FR] }' >/dev/null") != 0)
    return fail("cannot create the sink");

  std::string error;
  {
    ToneNode app({"bench.player", "Player", 2, {"0:440:0.3", "1:554:0.3"}, {"--playback"}});
    if (!app.ready()) return fail("the application did not start");
    ChildProcess tap;
    if (!start_capture(tap, app.pid(), error)) return fail(error);
    ChildProcess rec("/usr/bin/pw-record", {"--target", "bench.player", "--channels", "2",
                                            "--format", "f32", "--rate", "48000", "/dev/null"});
    if (!rec.started()) return fail("pw-record did not start");
    std::this_thread::sleep_for(1s);  // both linked and running
    const double tap0 = tiralo::bench::cpu_seconds(tap.pid()), rec0 = tiralo::bench::cpu_seconds(rec.pid());
    const std::vector<ThreadCpu> threads0 = thread_cpu(tap.pid());
    const size_t bytes0 = tap.stdoutSize();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(window));
    const double tap1 = tiralo::bench::cpu_seconds(tap.pid()), rec1 = tiralo::bench::cpu_seconds(rec.pid());
    const size_t bytes1 = tap.stdoutSize();
    const std::vector<ThreadCpu> threads1 = thread_cpu(tap.pid());
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    tap.signal(SIGTERM);
    rec.signal(SIGTERM);
    const auto tapExit = tap.waitExit();
    rec.waitExit();
    if (!tapExit.exited || tapExit.code != 0) return fail("the tap did not stop cleanly");
    const double tapMs = (tap1 - tap0) * 1000, recMs = (rec1 - rec0) * 1000;
    // Stereo float frames; the 32-byte headers are a small share at the graph's quantum.
    std::printf("CPU over %.1f s, capture app beside pw-record on the same application:\n", secs);
    std::printf(
        "  tiralo-app-audio-tap %6.0f ms   pw-record %6.0f ms   ratio %.2f (goal <= 2.00)"
        "   tap output %.0f frames/s\n",
        tapMs, recMs, recMs > 0 ? tapMs / recMs : 0.0, double(bytes1 - bytes0) / 8.0 / secs);
    // Where the program's time goes, thread by thread (the writer polls every 1 ms).
    std::printf("  tiralo-app-audio-tap by thread:");
    for (const ThreadCpu& t1 : threads1) {
      double before = 0;
      for (const ThreadCpu& t0 : threads0)
        if (t0.tid == t1.tid) before = t0.seconds;
      std::printf("  %s %.0f ms", t1.name.c_str(), (t1.seconds - before) * 1000);
    }
    std::printf("\n");
  }

  // Delay: clicks every 250 ms in an otherwise silent application.
  ToneNode clicker(
      {"bench.clicker", "Clicker", 2, {}, {"--playback", "--click", "0.5", "--click-every", "0.25"}});
  if (!clicker.ready()) return fail("the click application did not start");
  ChildProcess tap;
  if (!start_capture(tap, clicker.pid(), error)) return fail(error);
  std::this_thread::sleep_for(std::chrono::duration<double>(std::max(window, 2.0)));
  tap.signal(SIGTERM);
  tap.waitExit();
  std::vector<uint64_t> clicks;
  for (const std::string& line : clicker.lines(200ms)) {
    unsigned long long ns = 0;
    unsigned off = 0;
    if (std::sscanf(line.c_str(), "CLICK %llu %u", &ns, &off) == 2) clicks.push_back(ns);
  }
  const std::vector<uint8_t> out = tap.stdoutBytes();
  const auto arrivals = tap.stdoutArrivals();
  if (arrivals.empty()) return fail("no packets");
  const tiralo::bench::ClickDelays measured =
      tiralo::bench::click_delays(out, arrivals, clicks, 0.99f);
  if (measured.corrupt) return fail("corrupt packet stream");
  const std::vector<double>& delaysMs = measured.delaysMs;
  const uint32_t rate = measured.rate, maxFrames = measured.maxFrames;
  if (delaysMs.empty()) return fail("no click came through");
  const double period = rate ? 1000.0 * maxFrames / rate : 0;
  std::printf(
      "\nClick to stdout (%zu of %zu clicks): median %.2f ms, p90 %.2f ms, max %.2f ms; "
      "graph cycle %.2f ms (%u frames at %u Hz); goal <= cycle + 2 ms = %.2f ms\n",
      delaysMs.size(), clicks.size(), delaysMs[delaysMs.size() / 2],
      delaysMs[delaysMs.size() * 9 / 10], delaysMs.back(), period, maxFrames, rate, period + 2);
  return 0;
}
