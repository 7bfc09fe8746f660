// tiralo-input-inject on a private Xvfb, measured as the host and a user's application see
// it: how many "move" commands per second it carries through to the server, and the delay
// from a "move" line written to its standard input until an X client receives the motion.
// Beside it, `xdotool mousemove` run once per move, for the same moves.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/inject/XRecorder.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/XvfbSession.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tiralo::testing::ChildProcess;
using tiralo::testing::XRecorder;
using tiralo::testing::XvfbSession;

std::pair<int, int> pointFor(int i) { return {10 + (i * 37) % 1200, 10 + (i * 53) % 700}; }

std::string moveLine(int i) {
  const auto [x, y] = pointFor(i);
  return "{\"c\":\"move\",\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y) + "}\n";
}

bool writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Waits until the recorder sees a motion to the given point; returns when it was seen.
std::optional<Clock::time_point> waitMotion(XRecorder& rec, std::pair<int, int> p) {
  const auto got = rec.collect(
      [&](const auto& v) {
        return !v.empty() && v.back().type == MotionNotify && v.back().x == p.first &&
               v.back().y == p.second;
      },
      2s);
  if (got.empty() || got.back().x != p.first || got.back().y != p.second) return std::nullopt;
  return got.back().seenAt;
}

struct Delays {
  double median = 0, p90 = 0, p99 = 0, max = 0;
  int missed = 0;
};

Delays summarise(std::vector<double> ms, int missed) {
  Delays d;
  d.missed = missed;
  if (ms.empty()) return d;
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, size_t(q * (ms.size() - 1)))]; };
  d.median = at(0.5), d.p90 = at(0.9), d.p99 = at(0.99), d.max = ms.back();
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  const int throughputMoves = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int delayMoves = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int xdotoolMoves = argc > 3 ? std::atoi(argv[3]) : 200;

  XvfbSession xvfb;
  if (!xvfb.ok()) {
    std::fprintf(stderr, "cannot start Xvfb: %s\n", xvfb.error().c_str());
    return 1;
  }
  XRecorder rec;
  if (!rec.ok()) return 1;

  ChildProcess helper;
  ChildProcess::Options options;
  options.stdinPipe = true;
  if (!helper.start(std::string(TIRALO_BIN_DIR) + "/tiralo-input-inject", {}, options)) return 1;
  helper.waitForStdout([](const auto& b) { return !b.empty() && b.back() == '\n'; }, 10s);
  {
    const auto b = helper.stdoutBytes();
    if (std::string(b.begin(), b.end()) != "{\"event\":\"ready\",\"trusted\":true}\n") {
      std::fprintf(stderr, "helper not ready and trusted\n");
      return 1;
    }
  }

  // Throughput: moves written back to back; a "trust" at the end answers once every move
  // before it has been carried out (each one synced with the server). The recording client
  // reads its events meanwhile, as an application would.
  std::atomic<bool> stop{false};
  std::atomic<int> motions{0};
  std::thread reader([&] {
    while (!stop) {
      const auto got = rec.collect([](const auto& v) { return v.size() >= 64; }, 20ms);
      for (const auto& e : got) motions += e.type == MotionNotify;
    }
  });
  std::string batch;
  for (int i = 0; i < throughputMoves; ++i) batch += moveLine(i);
  const size_t before = helper.stdoutSize();
  const auto t0 = Clock::now();
  writeAll(helper.stdinFd(), batch + "{\"c\":\"trust\"}\n");
  helper.waitForStdout([&](const auto& b) { return b.size() > before && b.back() == '\n'; }, 120s);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::this_thread::sleep_for(300ms);
  stop = true;
  reader.join();
  const double rate = throughputMoves / seconds;

  // Delay: one move at a time, from the write until the client has the motion.
  std::vector<double> delays;
  int missed = 0;
  for (int i = 0; i < delayMoves; ++i) {
    const auto p = pointFor(i + 7);
    const auto w = Clock::now();
    writeAll(helper.stdinFd(), moveLine(i + 7));
    if (const auto seen = waitMotion(rec, p))
      delays.push_back(std::chrono::duration<double, std::milli>(*seen - w).count());
    else
      ++missed;
  }
  const Delays ours = summarise(delays, missed);
  helper.closeStdin();
  helper.waitExit(5s);

  // xdotool: one process per move, as a script driving the pointer would run it.
  std::vector<double> xdDelays;
  int xdMissed = 0;
  const auto x0 = Clock::now();
  for (int i = 0; i < xdotoolMoves; ++i) {
    const auto p = pointFor(i + 3);
    const std::string xs = std::to_string(p.first), ys = std::to_string(p.second);
    char* args[] = {const_cast<char*>("xdotool"), const_cast<char*>("mousemove"),
                    const_cast<char*>(xs.c_str()), const_cast<char*>(ys.c_str()), nullptr};
    const auto w = Clock::now();
    pid_t pid;
    if (posix_spawnp(&pid, "xdotool", nullptr, nullptr, args, environ) != 0) {
      std::fprintf(stderr, "xdotool not found (bench/run-input-inject-x11 installs it)\n");
      return 1;
    }
    if (const auto seen = waitMotion(rec, p))
      xdDelays.push_back(std::chrono::duration<double, std::milli>(*seen - w).count());
    else
      ++xdMissed;
    int st;
    waitpid(pid, &st, 0);
  }
  const double xdRate = xdotoolMoves / std::chrono::duration<double>(Clock::now() - x0).count();
  const Delays theirs = summarise(xdDelays, xdMissed);

  std::printf("%-22s %10s %10s %8s %8s %8s %7s\n", "moves", "cmd/s", "median ms", "p90 ms",
              "p99 ms", "max ms", "missed");
  std::printf("%-22s %10.0f %10.3f %8.3f %8.3f %8.3f %7d\n", "tiralo-input-inject", rate,
              ours.median, ours.p90, ours.p99, ours.max, ours.missed);
  std::printf("%-22s %10.0f %10.3f %8.3f %8.3f %8.3f %7d\n", "xdotool mousemove", xdRate,
              theirs.median, theirs.p90, theirs.p99, theirs.max, theirs.missed);
  std::printf("%-22s %10s %10s\n", "goal", ">= 5000", "< 1");
  std::printf("throughput: %d moves in %.3f s; the client received %d motion events\n",
              throughputMoves, seconds, motions.load());
  return 0;
}
