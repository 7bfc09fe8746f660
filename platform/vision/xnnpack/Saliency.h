// Salient foreground objects without learned weights: the minimum-barrier-distance transform
// (FastMBD raster scans) of a small opponent-colour copy of the frame, seeded at the frame's
// border, then cleaned into solid regions (threshold, closing, hole filling, small regions
// dropped). Objects that touch the border share its seeds and are mostly missed.
#pragma once
#include <cstdint>
#include <vector>

#include "platform/vision/Vision.h"

namespace tiralo::vision {

class SalientObjects {
 public:
  // Working width of the transform (the height follows the frame's aspect).
  explicit SalientObjects(uint32_t workWidth = 128) : workWidth_(workWidth) {}
  // Foreground of one frame: values 0 to 1 at the working size; false when nothing stands out.
  bool segment(const FrameView& frame, PlaneF& mask);

  // The raw saliency (0 to 1) of the last frame, before cleaning (for inspection).
  const std::vector<float>& rawSaliency() const { return saliency_; }

 private:
  uint32_t workWidth_;
  uint32_t w_ = 0, h_ = 0;
  std::vector<float> chan_[3];
  std::vector<float> dist_, upper_, lower_, saliency_, out_;
  std::vector<uint8_t> binary_, tmp_, scratch_;
  std::vector<uint32_t> cellX0_;
  std::vector<int32_t> stack_;
  std::vector<int32_t> label_;
  std::vector<size_t> areas_;
};

}  // namespace tiralo::vision
