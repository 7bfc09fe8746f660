// The vision service the person mask helper calls: a person segmentation that keeps state
// across the frames of one run, and a foreground-instance (salient object) segmentation.
// Backends: platform/vision/sim/ (masks a test chooses) and platform/vision/xnnpack/ (a
// person model run through XNNPACK plus a weight-free salient-object transform).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace tiralo::vision {

// One camera frame, 8-bit BGRA, row 0 at the top.
struct FrameView {
  const uint8_t* bgra = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  size_t bytesPerRow = 0;
};

// A one-plane mask owned by the backend; valid until the backend's next call.
struct Plane8 {
  const uint8_t* data = nullptr;  // 0 = background, 255 = person
  uint32_t width = 0;
  uint32_t height = 0;
  size_t bytesPerRow = 0;
};

struct PlaneF {
  const float* data = nullptr;  // 0 = background, 1 = foreground
  uint32_t width = 0;
  uint32_t height = 0;
  size_t bytesPerRow = 0;  // in bytes
};

enum class PersonResult {
  ok,      // mask holds the person mask, of a size the backend chooses
  noMask,  // the service ran but produced no observation or no mask
  failed,  // the service reported an error (described in error)
};

class VisionService {
 public:
  virtual ~VisionService() = default;
  // Whether both segmentations can run on this machine (model present and valid, CPU
  // features there). Called once, before any frame.
  virtual bool platformSupported() = 0;
  // Person segmentation of the next frame of the run.
  virtual PersonResult segmentPerson(const FrameView& frame, Plane8& mask, std::string& error) = 0;
  // Foreground instances of one frame, all instances in one mask; false when the service
  // failed or found nothing.
  virtual bool segmentForeground(const FrameView& frame, PlaneF& mask) = 0;
};

}  // namespace tiralo::vision
