// The real vision service: the selfie segmentation models (a general 256 x 256 one and a
// landscape 256 x 144 one, chosen by the frame's aspect) through XNNPACK with the mask
// smoothed across the frames of a run, and salient objects for the foreground.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "platform/vision/Vision.h"
#include "platform/vision/xnnpack/PersonModel.h"
#include "platform/vision/xnnpack/Saliency.h"

namespace tiralo::vision {

class XnnpackVision final : public VisionService {
 public:
  // modelDir holds selfie_segmentation.tflite and selfie_segmentation_landscape.tflite.
  explicit XnnpackVision(std::string modelDir, int threads = 1);
  bool platformSupported() override;
  PersonResult segmentPerson(const FrameView& frame, Plane8& mask, std::string& error) override;
  bool segmentForeground(const FrameView& frame, PlaneF& mask) override;

  // Why platformSupported() said no.
  const std::string& whyUnsupported() const { return why_; }
  // Weight of the newest frame in the smoothed mask.
  static constexpr float kSmoothing = 0.6f;

 private:
  std::string dir_;
  int threads_;
  std::string why_;
  std::unique_ptr<PersonModel> general_, landscape_;
  SalientObjects salient_;
  std::vector<float> smoothed_;
  std::vector<uint8_t> mask_;
  const PersonModel* smoothedFor_ = nullptr;
  uint32_t smoothedW_ = 0, smoothedH_ = 0;
};

// Fills the model's RGB input in [0, 1] from the BGRA frame, stretched to the input's size
// (bilinear, half-pixel centres).
void fillModelInput(const FrameView& frame, float* input, int inW, int inH);

}  // namespace tiralo::vision
