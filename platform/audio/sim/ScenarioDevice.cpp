/*
 * A simulated device whose every answer comes from its ScenarioDeviceConfig, which the setters
 * change in place, plus a volume map keyed by scope and element. Input comes from a sine stream
 * that fills interleaved frames from the configured signals and keeps each channel's phase between
 * calls.
 */
#include "platform/audio/sim/ScenarioDevice.h"

#include <cmath>
#include <numbers>

namespace tiralo::audio {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// Sines with a phase that carries over from one cycle to the next, so consecutive
// blocks join without a click.
class SineInputStream : public SimInputStream {
 public:
  SineInputStream(double sampleRate, uint32_t channels, const std::vector<SimSine>& signals)
      : channels_(channels),
        step_(channels, 0.0),
        amplitude_(channels, 0.0),
        phase_(channels, 0.0) {
    // Channels past the configured signals keep step and amplitude at 0 and render silence. For
    // example, 1000 Hz at 48000 gives a step of about 0.1309 radians, or 48 samples per period.
    for (uint32_t c = 0; c < channels && c < signals.size(); ++c) {
      step_[c] = kTwoPi * signals[c].frequency / sampleRate;
      amplitude_[c] = signals[c].amplitude;
    }
  }

  // Frames are written interleaved: channel c goes to out[c], out[c + channels], and so on. The
  // first argument is ignored, so the output depends only on how many frames were rendered before.
  Status render(uint64_t, uint32_t frames, float* out) override {
    for (uint32_t c = 0; c < channels_; ++c) {
      double phase = phase_[c];
      const double step = step_[c];
      const double amp = amplitude_[c];
      float* p = out + c;
      for (uint32_t f = 0; f < frames; ++f, p += channels_) {
        *p = float(amp * std::sin(phase));
        phase += step;
        // Wrapping keeps the phase below 2π, so sin keeps its precision over long runs.
        if (phase >= kTwoPi) phase -= kTwoPi;
      }
      phase_[c] = phase;
    }
    return status::kOk;
  }

 private:
  const uint32_t channels_;
  std::vector<double> step_;
  std::vector<double> amplitude_;
  std::vector<double> phase_;
};

}  // namespace

ScenarioDevice::ScenarioDevice(ScenarioDeviceConfig config)
    : SimDevice(config.id), config_(std::move(config)) {
  setAlive(config_.alive);
}

Status ScenarioDevice::name(std::string& out) const {
  out = config_.name;
  return status::kOk;
}

Status ScenarioDevice::uid(std::string& out) const {
  out = config_.uid;
  return status::kOk;
}

Status ScenarioDevice::streamConfiguration(Scope scope, std::vector<uint32_t>& out) const {
  if (scope == Scope::Input) {
    out = config_.inputStreams;
  } else if (scope == Scope::Output) {
    out = config_.outputStreams;
  } else {
    return status::kUnknownProperty;
  }
  return status::kOk;
}

Status ScenarioDevice::bufferFrameSize(Scope scope, uint32_t& out) const {
  // The global scope answers with the input side, as a device with one IO cycle does.
  out = scope == Scope::Output ? config_.outputBufferFrames : config_.inputBufferFrames;
  return status::kOk;
}

Status ScenarioDevice::nominalSampleRate(double& out) const {
  out = config_.nominalRate;
  return status::kOk;
}

Status ScenarioDevice::setNominalSampleRate(double rate) {
  if (!alive()) return status::kBadDevice;
  bool allowed = false;
  // With rates {44100, 48000}, 96000 fails with kIllegalOperation; with an empty list, any rate
  // from 8000 to 192000 inclusive passes. A dead device refuses every change.
  if (config_.rates.empty()) {
    allowed = rate >= 8000 && rate <= 192000;
  } else {
    for (double r : config_.rates) allowed = allowed || r == rate;
  }
  if (!allowed) return status::kIllegalOperation;
  config_.nominalRate = rate;
  return status::kOk;
}

uint32_t ScenarioDevice::channelCount(Scope scope) const {
  // Global binds an empty temporary, which the const reference keeps alive, so its count is 0.
  // Input streams {2, 4} give 6.
  const auto& streams = scope == Scope::Input    ? config_.inputStreams
                        : scope == Scope::Output ? config_.outputStreams
                                                 : std::vector<uint32_t>{};
  uint32_t n = 0;
  for (uint32_t c : streams) n += c;
  return n;
}

Status ScenarioDevice::elementName(Scope scope, uint32_t element, std::string& out) const {
  const std::vector<std::string>* names = scope == Scope::Input    ? &config_.inputElementNames
                                          : scope == Scope::Output ? &config_.outputElementNames
                                                                   : nullptr;
  // Elements are 1-based: element 1 reads names[0]. Element 0, or one past the list, is unknown.
  if (!names || element == 0 || element > names->size()) return status::kUnknownProperty;
  out = (*names)[element - 1];
  return status::kOk;
}

Status ScenarioDevice::setVolumeScalar(Scope scope, uint32_t element, float value) {
  // The element may range from 0 to the scope's channel count; Global is never valid.
  if (scope == Scope::Global || element > channelCount(scope)) return status::kUnknownProperty;
  // The test is written negated so that NaN, which fails both comparisons, is also refused.
  if (!(value >= 0.0f && value <= 1.0f)) return status::kIllegalOperation;
  volumes_[{scope, element}] = value;
  return status::kOk;
}

Status ScenarioDevice::volumeScalar(Scope scope, uint32_t element, float& out) const {
  if (scope == Scope::Global || element > channelCount(scope)) return status::kUnknownProperty;
  auto it = volumes_.find({scope, element});
  // Elements never set read as full volume, 1.0.
  out = it == volumes_.end() ? 1.0f : it->second;
  return status::kOk;
}

Status ScenarioDevice::setStreamConfiguration(Scope scope, const std::vector<uint32_t>& streams) {
  if (scope == Scope::Input) {
    config_.inputStreams = streams;
  } else if (scope == Scope::Output) {
    config_.outputStreams = streams;
  } else {
    return status::kUnknownProperty;
  }
  return status::kOk;
}

Status ScenarioDevice::openInput(double sampleRate, uint32_t channels,
                                 std::unique_ptr<SimInputStream>& out) {
  if (!alive()) return status::kBadDevice;
  // The negated test also rejects a NaN rate.
  if (!(sampleRate > 0) || channels == 0) return status::kUnsupportedFormat;
  out = std::make_unique<SineInputStream>(sampleRate, channels, config_.signals);
  return status::kOk;
}

}  // namespace tiralo::audio
