// tiralo-remote-producer run as a child process, fed a real-time tone over its TLRP command
// stream the way the host application feeds it.
#pragma once
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "producer/TlrpCommands.h"
#include "tests/support/ChildProcess.h"

namespace tiralo::drivertest {

class ProducerProcess {
 public:
  // Starts the program and a writer thread that sends `chunk` frames of a sine of `hz` and
  // peak `amp` every chunk period, until stopped or the pipe breaks. With clickEvery, frame
  // n carries a click of clickAmp instead whenever n is a multiple of clickEvery.
  bool Start(const std::string& path, double hz = 1000.0, float amp = 0.5f, uint32_t chunk = 480,
             uint64_t clickEvery = 0, float clickAmp = 0.9f) {
    clickEvery_ = clickEvery;
    clickAmp_ = clickAmp;
    signal(SIGPIPE, SIG_IGN);
    // Standard input is the command stream; its output goes where the test's goes, and it
    // inherits this process's signal dispositions.
    testing::ChildProcess::Options o;
    o.stdinPipe = true;
    o.captureOutput = false;
    o.defaultSignals = false;
    if (!proc_.start(path, {}, o)) return false;
    running_.store(true);
    writer_ = std::thread([this, hz, amp, chunk] { Feed(hz, amp, chunk); });
    return true;
  }

  // Sends one command by hand (the writer must not be running at the same time).
  bool Send(uint32_t command, const std::vector<uint8_t>& payload) {
    return WriteAll(tiralo::tlrp::Header(command, uint32_t(payload.size())) +
                    std::string(payload.begin(), payload.end()));
  }

  void Kill9() {
    proc_.signal(SIGKILL);
    Stop();
  }

  // Orderly end: closing standard input ends the producer with status 0. Returns the raw
  // wait status, or -1 when the producer was not running.
  int Stop() {
    running_.store(false);
    if (writer_.joinable()) writer_.join();
    proc_.closeStdin();
    if (!proc_.running()) return -1;
    return proc_.waitExit(std::chrono::hours(1)).status;
  }

  ~ProducerProcess() {
    if (proc_.running()) Kill9();
  }

  // Holds the tone back for ms, as a stalled host would, then sends what it held back at once
  // and carries on in real time (the backlog stays ahead of the reader).
  void Stall(std::chrono::milliseconds ms) { stallMs_.store(ms.count()); }

  pid_t pid() const { return proc_.running() ? proc_.pid() : -1; }
  // Frames of the tone handed to the producer so far.
  uint64_t framesSent() const { return framesSent_.load(); }
  // When each command carrying a click was handed to the producer.
  std::vector<std::chrono::steady_clock::time_point> clickTimes() {
    std::lock_guard<std::mutex> lock(mu_);
    return clicks_;
  }

 private:
  bool WriteAll(const std::string& bytes) {
    const char* p = bytes.data();
    size_t n = bytes.size();
    while (n > 0) {
      ssize_t w = write(proc_.stdinFd(), p, n);
      if (w <= 0) {
        if (w < 0 && errno == EINTR) continue;
        return false;
      }
      p += w;
      n -= size_t(w);
    }
    return true;
  }

  void Feed(double hz, float amp, uint32_t chunk) {
    std::vector<float> pcm(size_t(chunk) * 2);
    uint64_t n = 0;
    auto next = std::chrono::steady_clock::now();
    const auto period = std::chrono::microseconds(uint64_t(chunk) * 1000000 / 48000);
    while (running_.load()) {
      if (const long stall = stallMs_.exchange(0); stall > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(stall));
      }
      bool click = false;
      for (uint32_t i = 0; i < chunk; ++i) {
        float s = amp * float(std::sin(2.0 * M_PI * hz * double(n + i) / 48000.0));
        if (clickEvery_ != 0 && (n + i) % clickEvery_ == 0) {
          s = clickAmp_;
          click = true;
        }
        pcm[2 * i] = s;
        pcm[2 * i + 1] = s;
      }
      const auto sentAt = std::chrono::steady_clock::now();
      if (!WriteAll(tiralo::tlrp::WriteFrames(pcm, 1))) break;
      if (click) {
        std::lock_guard<std::mutex> lock(mu_);
        clicks_.push_back(sentAt);
      }
      n += chunk;
      framesSent_.store(n);
      next += period;
      // After a stall, the held-back commands go out back to back until the tone is on time.
      std::this_thread::sleep_until(next);
    }
  }

  std::atomic<bool> running_{false};
  std::atomic<uint64_t> framesSent_{0};
  std::atomic<long> stallMs_{0};
  uint64_t clickEvery_ = 0;
  float clickAmp_ = 0.9f;
  std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> clicks_;
  testing::ChildProcess proc_;
  std::thread writer_;
};

// Root-mean-square of interleaved samples.
inline double Rms(const std::vector<float>& v) {
  double sum = 0;
  for (float f : v) sum += double(f) * f;
  return v.empty() ? 0 : std::sqrt(sum / double(v.size()));
}

}  // namespace tiralo::drivertest
