// Stand-in vision service: masks a test chooses, drawn from the frame's own pixels so every
// frame can carry its expected mask, and failures scripted by frame index.
#pragma once
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/vision/Vision.h"

namespace tiralo::vision {

struct SimVisionScenario {
  bool supported = true;
  // Person mask: the frame's channel 'channel' (0 R, 1 G, 2 B, 3 A), sampled (nearest) at
  // personWidth x personHeight (0: the frame's size).
  int personChannel = 0;
  uint32_t personWidth = 0;
  uint32_t personHeight = 0;
  // Subject mask: channel / 255 as float, or none when subjectChannel < 0.
  int subjectChannel = -1;
  uint32_t subjectWidth = 0;
  uint32_t subjectHeight = 0;
  // By index of the person call in the run (0 = first frame).
  std::map<uint64_t, std::string> personErrors;
  std::set<uint64_t> personMissing;
  std::set<uint64_t> subjectFailures;
};

class SimVision final : public VisionService {
 public:
  explicit SimVision(SimVisionScenario scenario) : s_(std::move(scenario)) {}
  bool platformSupported() override { return s_.supported; }
  PersonResult segmentPerson(const FrameView& frame, Plane8& mask, std::string& error) override;
  bool segmentForeground(const FrameView& frame, PlaneF& mask) override;

 private:
  SimVisionScenario s_;
  uint64_t personCalls_ = 0;
  uint64_t subjectCalls_ = 0;
  std::vector<uint8_t> person_;
  std::vector<float> subject_;
};

// Reads the scenario (strict JSON, docs/sim-scenarios.md); null and error set on failure.
std::unique_ptr<SimVision> sim_vision_from_file(const std::string& path, std::string& error);

}  // namespace tiralo::vision
