// tiralo-midi-ports on a private PipeWire session: how close to their scheduled time do
// messages reach a PipeWire MIDI client on the same graph?
//   1,000 note messages scheduled 10 ms apart (each sent 1 s ahead, as the host app does),
//   received by midi-probe sink, at quantum 256 and 1024; the error of each (arrival time on
//   the graph clock: cycle start + sample offset, minus its scheduled time) as median, 99th
//   percentile and maximum of its magnitude.
//   Beside it, the same schedule sent by a plain loop (midi-probe plain) that sleeps until each
//   message's time and writes it at offset 0 of the next cycle: the limit set by the cycle.
// Goal: p99 within 0.1 ms at both quanta. Usage: midi_pipewire_bench [count] (default 1000).
// Exit 1 when the session or a program cannot be started.
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/PwTestSupport.h"

using namespace std::chrono_literals;
using tiralo::testing::ChildProcess;
using tiralo::testing::PwSession;
using tiralo::testing::wait_until;

namespace {

const std::string kProgram = std::string(TIRALO_BIN_DIR) + "/tiralo-midi-ports";
const std::string kProbe = std::string(TIRALO_BUILD_DIR) + "/tests/support/midi-probe";

int64_t wall_micros() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
}

int64_t mono_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void write_all(int fd, const std::string& s) {
  if (::write(fd, s.data(), s.size()) != ssize_t(s.size())) std::perror("write");
}

std::string hex_of(int i) {
  char buf[7];
  std::snprintf(buf, sizeof buf, "90%02X%02X", i & 0x7F, (i >> 7) & 0x7F);
  return buf;
}

// hex -> arrival ns, from the sink's output.
std::map<std::string, int64_t> arrivals(ChildProcess& sink) {
  auto b = sink.stdoutBytes();
  std::istringstream in(std::string(b.begin(), b.end()));
  std::map<std::string, int64_t> m;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string tag, hex;
    int64_t ns;
    if (f >> tag >> ns >> hex && tag == "EV" && !m.count(hex)) m[hex] = ns;
  }
  return m;
}

struct Stats {
  size_t received = 0;
  double median = 0, p99 = 0, max = 0, meanSigned = 0;  // ms
};

Stats stats(std::vector<double> errorsMs) {
  Stats s;
  s.received = errorsMs.size();
  if (errorsMs.empty()) return s;
  for (double e : errorsMs) s.meanSigned += e;
  s.meanSigned /= double(errorsMs.size());
  for (double& e : errorsMs) e = std::fabs(e);
  std::sort(errorsMs.begin(), errorsMs.end());
  s.median = errorsMs[errorsMs.size() / 2];
  s.p99 = errorsMs[std::min(errorsMs.size() - 1, size_t(std::ceil(0.99 * errorsMs.size())) - 1)];
  s.max = errorsMs.back();
  return s;
}

// One run: sender is "helper" (tiralo-midi-ports) or "plain" (midi-probe plain).
bool run(PwSession& session, bool helper, int count, Stats& out) {
  static int serial = 0;
  const std::string sinkName = "bench-sink-" + std::to_string(++serial);
  ChildProcess sender, sink;
  ChildProcess::Options o;
  o.stdinPipe = true;
  const std::string senderName = "bench-plain-" + std::to_string(serial);
  if (helper) {
    if (!sender.start(kProgram, {}, o)) return false;
    write_all(sender.stdinFd(), "O 0 0 42656E6368\n");  // "Bench"
    if (!sender.waitForStdout(
            [](const std::vector<uint8_t>& b) {
              return std::string(b.begin(), b.end()).find("\"opened\"") != std::string::npos;
            },
            10s))
      return false;
  } else {
    if (!sender.start(kProbe, {"plain", senderName}, o)) return false;
  }
  if (!sink.start(kProbe, {"sink", sinkName}, o)) return false;
  auto ready = [](const std::vector<uint8_t>& b) {
    return std::string(b.begin(), b.end()).find("READY") != std::string::npos;
  };
  if (!sink.waitForStdout(ready, 10s)) return false;
  if (!helper && !sender.waitForStdout(ready, 10s)) return false;
  const std::string from = helper ? "Tiralo:Bench" : senderName + ":output";
  if (!wait_until([&] { return session.run("pw-link " + from + " " + sinkName + ":input") == 0; },
                  5s))
    return false;
  // Marker until the link carries it.
  if (!wait_until(
          [&] {
            write_all(sender.stdinFd(),
                      helper ? std::string("S 0 1 D000\n") : std::to_string(mono_ns()) + " D000\n");
            return !arrivals(sink).empty();
          },
          5s))
    return false;

  // Schedule on the wall clock, each message sent 1 s ahead of its time.
  const int64_t offsetNs = wall_micros() * 1000 - mono_ns();  // wall - mono
  const int64_t t0 = wall_micros() + 1'200'000;
  std::vector<int64_t> dueMono(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const int64_t t = t0 + int64_t(i) * 10'000;
    dueMono[size_t(i)] = t * 1000 - offsetNs;
    const int64_t sendAt = dueMono[size_t(i)] - 1'000'000'000;
    while (mono_ns() < sendAt) std::this_thread::sleep_for(1ms);
    if (helper) {
      write_all(sender.stdinFd(), "S 0 " + std::to_string(t) + " " + hex_of(i) + "\n");
    } else {
      write_all(sender.stdinFd(), std::to_string(dueMono[size_t(i)]) + " " + hex_of(i) + "\n");
    }
  }
  wait_until([&] { return arrivals(sink).size() >= size_t(count) + 1; }, 3s);
  const auto got = arrivals(sink);
  std::vector<double> errors;
  for (int i = 0; i < count; ++i) {
    auto it = got.find(hex_of(i));
    if (it != got.end()) {
      errors.push_back(double(it->second - dueMono[size_t(i)]) / 1e6);
    } else {
      std::fprintf(stderr, "  missing: message %d (%s)\n", i, hex_of(i).c_str());
    }
  }
  out = stats(errors);
  sender.closeStdin();
  sender.waitExit(10s);
  sink.closeStdin();
  sink.waitExit(5s);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  PwSession session;
  if (!session.ok()) {
    std::fprintf(stderr, "cannot start PipeWire: %s\n", session.error().c_str());
    return 1;
  }
  std::printf("timing error of %d messages 10 ms apart, received by a PipeWire MIDI client\n",
              count);
  std::printf("%-8s %-20s %9s %9s %9s %9s %10s\n", "quantum", "sender", "median", "p99", "max",
              "mean", "received");
  for (int quantum : {256, 1024}) {
    session.run("pw-metadata -n settings 0 clock.force-quantum " + std::to_string(quantum));
    std::this_thread::sleep_for(300ms);
    for (bool helper : {true, false}) {
      Stats s;
      if (!run(session, helper, count, s)) {
        std::fprintf(stderr, "run failed (quantum %d, %s)\n", quantum, helper ? "helper" : "plain");
        return 1;
      }
      std::printf("%-8d %-20s %7.3f ms %6.3f ms %6.3f ms %+6.3f ms %5zu/%d\n", quantum,
                  helper ? "tiralo-midi-ports" : "plain loop (offset 0)", s.median, s.p99, s.max,
                  s.meanSigned, s.received, count);
      std::fflush(stdout);
    }
  }
  std::printf(
      "goal: p99 of tiralo-midi-ports within 0.100 ms at both quanta; cycle = %.3f ms "
      "(256) and %.3f ms (1024) at 48 kHz\n",
      256 / 48.0, 1024 / 48.0);
  return 0;
}
