// Summary of a TLHW/TLAU packet stream: counts, formats, and per channel the peak level and
// the dominant frequency. Used by tiralo-packet-summary, the program tests and the demo.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "packet/Packet.h"

namespace tiralo {

// Frequency (Hz) of the strongest spectral peak of the samples: Hann window, FFT zero-padded
// to a power of two, Gaussian interpolation between bins. 0 when the signal is silent or
// shorter than 64 samples.
double tiralo_dominant_frequency(const float* samples, size_t count, double sampleRate);

class PacketSummary {
 public:
  // Samples per channel kept for the frequency estimate (the most recent ones).
  static constexpr size_t kWindow = 65536;

  void feed(const uint8_t* data, size_t n);
  // Call once at end of input.
  void finish();
  // The summary lines (format at the top of tools/packet_summary.cpp).
  void print(FILE* out) const;
  // 0 for a clean stream, 2 for a corrupt or truncated one.
  int exitStatus() const { return status_ == "ok" ? 0 : 2; }

  uint64_t packets() const { return packets_; }
  uint64_t frames() const { return frames_; }

  struct Channel {
    float peak = 0;
    double sumSquares = 0;
    uint64_t samples = 0;
    std::vector<float> recent;  // ring of the last kWindow samples
    size_t next = 0;
    double frequency = 0;
  };
  const std::vector<Channel>& channels() const { return channels_; }

 private:
  void add(const PacketReader::Packet& p);

  PacketReader reader_;
  PacketReader::Packet packet_;
  uint64_t packets_ = 0;
  uint64_t frames_ = 0;
  uint64_t bytes_ = 0;
  std::vector<uint32_t> magics_, rates_, channelCounts_;
  std::vector<Channel> channels_;
  std::string status_ = "ok";
};

}  // namespace tiralo
