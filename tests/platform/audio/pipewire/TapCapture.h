// Test helpers for the PipeWire process taps: an IO procedure that records what a tap
// delivers (either layout), and the signal checks the tests make on it.
#pragma once
#include <atomic>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/audio/ProcessTaps.h"

namespace tiralo::testing {

// Records every cycle's channels, interleaved, up to a cap. The mutex is the test's own: the
// backend's data path holds no lock, and this recorder's is never contended for long.
struct TapRecorder {
  explicit TapRecorder(uint32_t channels) : channels(channels) {}
  const uint32_t channels;
  std::mutex m;
  std::vector<float> samples;  // interleaved
  std::atomic<uint64_t> calls{0};
  std::atomic<bool> badLayout{false};
  std::atomic<uint32_t> buffers{0};
  std::atomic<uint32_t> minCycle{UINT32_MAX}, maxCycle{0};  // frames per call

  static audio::Status proc(audio::ObjectID, const audio::AudioBufferList* in, void* self) {
    static_cast<TapRecorder*>(self)->take(in);
    return 0;
  }
  void take(const audio::AudioBufferList* in) {
    buffers = in->numberBuffers;
    uint32_t total = 0;
    for (uint32_t b = 0; b < in->numberBuffers; ++b) total += in->buffers[b].numberChannels;
    if (total != channels || in->numberBuffers == 0) {
      badLayout = true;
      return;
    }
    const uint32_t perChannel = in->buffers[0].dataByteSize / (4 * in->buffers[0].numberChannels);
    if (perChannel < minCycle) minCycle = perChannel;
    if (perChannel > maxCycle) maxCycle = perChannel;
    std::lock_guard<std::mutex> lock(m);
    if (samples.size() < size_t(48000) * 30 * channels) {
      const size_t at = samples.size();
      samples.resize(at + size_t(perChannel) * channels);
      uint32_t c0 = 0;
      for (uint32_t b = 0; b < in->numberBuffers; ++b) {
        const audio::AudioBuffer& buf = in->buffers[b];
        const float* x = static_cast<const float*>(buf.data);
        for (uint32_t f = 0; f < perChannel; ++f)
          for (uint32_t c = 0; c < buf.numberChannels; ++c)
            samples[at + size_t(f) * channels + c0 + c] = x[size_t(f) * buf.numberChannels + c];
        c0 += buf.numberChannels;
      }
    }
    calls.fetch_add(1);
  }
  size_t frames() {
    std::lock_guard<std::mutex> lock(m);
    return samples.size() / channels;
  }
  // One channel's samples from frame `from` on.
  std::vector<float> channel(uint32_t c, size_t from = 0) {
    std::lock_guard<std::mutex> lock(m);
    std::vector<float> out;
    for (size_t f = from; f < samples.size() / channels; ++f)
      out.push_back(samples[f * channels + c]);
    return out;
  }
};

// Amplitude of the frequency component in x (Goertzel), as a sine's peak.
inline double tone_level(const std::vector<float>& x, double freq, double rate) {
  if (x.empty()) return 0;
  const double w = 2 * M_PI * freq / rate, k = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (float v : x) {
    const double s = v + k * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  const double power = s1 * s1 + s2 * s2 - k * s1 * s2;
  return 2 * std::sqrt(std::max(power, 0.0)) / double(x.size());
}

// Largest deviation of x from a pure sine of freq: every sample predicted from the two
// before it (x[n] = 2cos(w) x[n-1] - x[n-2]). Another tone, a gap or a repeated block shows.
inline double sine_residual(const std::vector<float>& x, double freq, double rate) {
  const double k = 2 * std::cos(2 * M_PI * freq / rate);
  double worst = 0;
  for (size_t n = 2; n < x.size(); ++n)
    worst = std::max(worst, std::fabs(double(x[n]) - (k * x[n - 1] - x[n - 2])));
  return worst;
}

inline double peak(const std::vector<float>& x) {
  double p = 0;
  for (float v : x) p = std::max(p, double(std::fabs(v)));
  return p;
}

}  // namespace tiralo::testing
