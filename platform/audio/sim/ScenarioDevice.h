// A stand-in device described entirely by its scenario entry: streams, buffer sizes,
// rates, channel names and one sine generator per input channel.
#pragma once
#include <map>
#include <utility>

#include "platform/audio/sim/SimDevice.h"

namespace tiralo::audio {

struct SimSine {
  double frequency = 0;  // Hz
  double amplitude = 0;  // linear, 1.0 = full scale
};

struct ScenarioDeviceConfig {
  ObjectID id = 0;
  std::string uid;
  std::string name;
  std::vector<uint32_t> inputStreams;  // channels per stream buffer
  std::vector<uint32_t> outputStreams;
  uint32_t inputBufferFrames = 512;
  uint32_t outputBufferFrames = 512;
  double nominalRate = 48000;
  std::vector<double> rates;  // rates a change may pick; empty: 8000..192000
  bool alive = true;
  std::vector<std::string> inputElementNames;  // element 1.. n
  std::vector<std::string> outputElementNames;
  std::vector<SimSine> signals;  // per input channel; missing channels are silent
  std::vector<SimIoFault> ioFaults;
};

class ScenarioDevice : public SimDevice {
 public:
  explicit ScenarioDevice(ScenarioDeviceConfig config);

  Status name(std::string& out) const override;
  Status uid(std::string& out) const override;
  Status streamConfiguration(Scope scope, std::vector<uint32_t>& out) const override;
  Status bufferFrameSize(Scope scope, uint32_t& out) const override;
  Status nominalSampleRate(double& out) const override;
  Status setNominalSampleRate(double rate) override;
  Status elementName(Scope scope, uint32_t element, std::string& out) const override;
  Status setVolumeScalar(Scope scope, uint32_t element, float value) override;
  Status volumeScalar(Scope scope, uint32_t element, float& out) const override;
  Status setStreamConfiguration(Scope scope, const std::vector<uint32_t>& streams) override;
  std::vector<SimIoFault> ioFaults() const override { return config_.ioFaults; }
  Status openInput(double sampleRate, uint32_t channels,
                   std::unique_ptr<SimInputStream>& out) override;

 private:
  uint32_t channelCount(Scope scope) const;

  ScenarioDeviceConfig config_;
  std::map<std::pair<Scope, uint32_t>, float> volumes_;
};

}  // namespace tiralo::audio
