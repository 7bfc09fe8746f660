// Writes a stereo sine into the machine-wide voice object in real time, 480 frames every
// 10 ms, as the producer does. Needs tiralo_voice.
#pragma once
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include "voice/VoiceTransport.h"

namespace tiralo::testing {

class VoiceToneWriter {
 public:
  // invertRight: the right channel carries the left one negated, so a swapped or mixed
  // channel pair shows.
  VoiceToneWriter(double hz, bool invertRight) : hz_(hz), invertRight_(invertRight) {
    TiraloTransportConfig config = TiraloTransportConfig_Default(true, false);
    transport_ = TiraloTransport_OpenPosixShmConfig(&config);
    if (transport_ == nullptr) return;
    generation_ = TiraloClock_NewGenerationId();
    TiraloProducer_Attach(&producer_, TiraloTransport_GetSegment(transport_), generation_,
                          int32_t(getpid()));
    thread_ = std::thread([this] { Run(); });
  }
  ~VoiceToneWriter() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (transport_ != nullptr) {
      TiraloProducer_ZeroPublishedAudio(&producer_);
      TiraloTransport_CloseProducerSession(transport_, int32_t(getpid()), generation_);
    }
  }
  VoiceToneWriter(const VoiceToneWriter&) = delete;
  VoiceToneWriter& operator=(const VoiceToneWriter&) = delete;

  bool ok() const { return producer_.attached == 1; }

 private:
  void Run() {
    std::vector<float> pcm(960);
    uint64_t n = 0;
    auto next = std::chrono::steady_clock::now();
    while (!stop_.load()) {
      for (int i = 0; i < 480; ++i) {
        const float s = 0.5f * float(std::sin(2 * M_PI * hz_ * double(n + i) / 48000.0));
        pcm[2 * i] = s;
        pcm[2 * i + 1] = invertRight_ ? -s : s;
      }
      TiraloProducer_WriteFrames(&producer_, pcm.data(), 480, true, TiraloClock_NowMs());
      n += 480;
      next += std::chrono::microseconds(10000);
      std::this_thread::sleep_until(next);
    }
  }

  const double hz_;
  const bool invertRight_;
  TiraloTransport* transport_ = nullptr;
  TiraloProducer producer_{};
  uint64_t generation_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tiralo::testing
