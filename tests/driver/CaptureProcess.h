// A recording client run as the host application runs it: tiralo-hardware-input as a child
// process, its packets decoded as they arrive and time-stamped on arrival, so a test can
// tell when each captured frame reached the host.
#pragma once
#include <signal.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "packet/Packet.h"
#include "tests/support/ChildProcess.h"

namespace tiralo::drivertest {

class CaptureProcess {
 public:
  using Clock = std::chrono::steady_clock;
  struct Packet {
    Clock::time_point at;  // arrival at this end of the pipe
    uint64_t firstFrame;   // index of its first frame in the stream
    uint32_t frames;
  };

  // env: extra NAME=value entries for the child.
  bool Start(const std::string& path, const std::vector<std::string>& args,
             const std::vector<std::string>& env) {
    samples_.reserve(size_t(48000) * 60);
    testing::ChildProcess::Options o;
    o.env = env;
    // The child inherits this process's signal dispositions.
    o.defaultSignals = false;
    o.onStdout = [this](const uint8_t* data, size_t size, Clock::time_point at) {
      OnStdout(data, size, at);
    };
    return proc_.start(path, args, o);
  }

  // Waits for the line beginning "READY:" on standard error.
  bool WaitReady(std::chrono::milliseconds timeout) { return proc_.waitForText("READY:", timeout); }

  // SIGINT, then the exit status (-1 when it had to be killed).
  int Stop() {
    if (!proc_.running()) return -1;
    proc_.signal(SIGINT);
    const auto e = proc_.waitExit(std::chrono::seconds(5));
    return e.exited && !e.signaled ? e.code : -1;
  }

  std::string StderrText() { return proc_.stderrText(); }
  // The left channel of everything captured so far, and the packets that carried it.
  std::vector<float> Left() {
    std::lock_guard<std::mutex> lock(mu_);
    return samples_;
  }
  std::vector<Packet> Packets() {
    std::lock_guard<std::mutex> lock(mu_);
    return packets_;
  }
  bool Corrupt() {
    std::lock_guard<std::mutex> lock(mu_);
    return reader.corrupt();
  }
  uint32_t Channels() {
    std::lock_guard<std::mutex> lock(mu_);
    return channels_;
  }

 private:
  void OnStdout(const uint8_t* data, size_t size, Clock::time_point at) {
    std::lock_guard<std::mutex> lock(mu_);
    reader.feed(data, size);
    while (reader.next(packet_)) {
      const uint32_t ch = packet_.header.channels;
      const uint32_t frames = ch ? uint32_t(packet_.samples.size() / ch) : 0;
      channels_ = ch;
      packets_.push_back({at, uint64_t(samples_.size()), frames});
      for (uint32_t f = 0; f < frames; ++f) samples_.push_back(packet_.samples[size_t(f) * ch]);
    }
  }

  std::mutex mu_;
  PacketReader reader;
  PacketReader::Packet packet_;
  uint32_t channels_ = 0;
  std::vector<float> samples_;
  std::vector<Packet> packets_;
  // Last, so it goes first: its reader thread feeds the members above.
  testing::ChildProcess proc_;
};

}  // namespace tiralo::drivertest
