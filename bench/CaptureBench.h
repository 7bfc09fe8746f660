// What the capture benchmarks measure alike: a process's CPU time from /proc, and the delay
// from a click entering the graph to the packet that carries it reaching the reader's pipe.
#pragma once
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "packet/Packet.h"

namespace tiralo::bench {

// User + system CPU seconds of a process so far.
inline double cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields after the command: state(3) ... utime(14) stime(15).
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

struct ClickDelays {
  bool corrupt = false;         // a header did not decode
  std::vector<double> delaysMs;  // sorted
  uint32_t rate = 0, maxFrames = 0;
};

// Packets in out (TLHW/TLAU, 32-byte headers) that hold a sample above threshold are clicks.
// Each is timed at the pipe chunk that completed it (arrivals: offset of a chunk's first byte,
// time) against the latest click (CLOCK_MONOTONIC ns) that entered the graph before.
template <typename TimePoint>
ClickDelays click_delays(const std::vector<uint8_t>& out,
                         const std::vector<std::pair<size_t, TimePoint>>& arrivals,
                         const std::vector<uint64_t>& clicks, float threshold) {
  ClickDelays r;
  size_t pos = 0;
  while (pos + 32 <= out.size() && !arrivals.empty()) {
    PacketHeader h;
    if (tiralo_packet_decode_header(out.data() + pos, &h) != PacketDecode::Ok) {
      r.corrupt = true;
      break;
    }
    const size_t end = pos + 32 + h.payloadBytes;
    if (end > out.size()) break;
    r.rate = h.sampleRate;
    r.maxFrames = std::max(r.maxFrames, h.frames);
    bool click = false;
    for (size_t i = 0; i < size_t(h.frames) * h.channels && !click; ++i) {
      float v;
      std::memcpy(&v, out.data() + pos + 32 + i * 4, 4);
      click = v > threshold;
    }
    if (click) {
      // The chunk that completed this packet: the last one starting before its end.
      auto it = std::find_if(arrivals.begin(), arrivals.end(),
                             [&](const auto& a) { return a.first >= end; });
      const auto at = (it == arrivals.begin() ? arrivals.front() : *(it - 1)).second;
      const uint64_t atNs = uint64_t(
          std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
      // The latest click that entered the graph before the packet arrived.
      uint64_t best = 0;
      for (uint64_t c : clicks)
        if (c <= atNs) best = std::max(best, c);
      if (best && atNs - best < 500'000'000ull) r.delaysMs.push_back(double(atNs - best) / 1e6);
    }
    pos = end;
  }
  std::sort(r.delaysMs.begin(), r.delaysMs.end());
  return r;
}

}  // namespace tiralo::bench
