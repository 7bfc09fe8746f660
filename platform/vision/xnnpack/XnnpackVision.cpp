/*
 * Runs person segmentation through two PersonModel instances and passes foreground requests to
 * SalientObjects. platformSupported must load both models before segmentPerson does anything.
 * segmentPerson then picks a model by the frame's aspect and resamples the frame into its input
 * with fillModelInput. After running the model, it blends the output into a running average kept
 * per model and frame size, and quantizes that average into a byte mask owned by this object.
 */
#include "platform/vision/xnnpack/XnnpackVision.h"

#include <algorithm>
#include <cmath>

namespace tiralo::vision {

XnnpackVision::XnnpackVision(std::string modelDir, int threads)
    : dir_(std::move(modelDir)), threads_(threads) {}

bool XnnpackVision::platformSupported() {
  // Loading is retried on each call until both models are in place, and a failure drops both, so
  // they are kept only as a pair. why_ holds the load error.
  if (general_ && landscape_) return true;
  general_ = PersonModel::load(dir_ + "/selfie_segmentation.tflite", why_, threads_);
  if (general_)
    landscape_ = PersonModel::load(dir_ + "/selfie_segmentation_landscape.tflite", why_, threads_);
  if (!general_ || !landscape_) {
    general_.reset();
    landscape_.reset();
    return false;
  }
  return true;
}

void fillModelInput(const FrameView& frame, float* input, int inW, int inH) {
  const float sx = static_cast<float>(frame.width) / inW;
  const float sy = static_cast<float>(frame.height) / inH;
  const float k = 1.0f / 255.0f;
  for (int y = 0; y < inH; ++y) {
    // Half-pixel centres: with a 1280-wide frame and a 256-wide input, sx is 5, and input x = 0
    // samples source x 2.0, the centre of the first 5-pixel span.
    float fy = (y + 0.5f) * sy - 0.5f;
    fy = std::clamp(fy, 0.0f, static_cast<float>(frame.height - 1));
    const uint32_t y0 = static_cast<uint32_t>(fy);
    const uint32_t y1 = std::min(y0 + 1, frame.height - 1);
    const float wy = fy - y0;
    const uint8_t* r0 = frame.bgra + y0 * frame.bytesPerRow;
    const uint8_t* r1 = frame.bgra + y1 * frame.bytesPerRow;
    float* out = input + static_cast<size_t>(y) * inW * 3;
    for (int x = 0; x < inW; ++x) {
      float fx = (x + 0.5f) * sx - 0.5f;
      fx = std::clamp(fx, 0.0f, static_cast<float>(frame.width - 1));
      const uint32_t x0 = static_cast<uint32_t>(fx);
      const uint32_t x1 = std::min(x0 + 1, frame.width - 1);
      const float wx = fx - x0;
      for (int c = 0; c < 3; ++c) {
        const int src = 2 - c;  // BGRA -> R, G, B
        const float top = r0[x0 * 4 + src] * (1 - wx) + r0[x1 * 4 + src] * wx;
        const float bottom = r1[x0 * 4 + src] * (1 - wx) + r1[x1 * 4 + src] * wx;
        out[x * 3 + c] = (top * (1 - wy) + bottom * wy) * k;
      }
    }
  }
}

PersonResult XnnpackVision::segmentPerson(const FrameView& frame, Plane8& mask,
                                          std::string& error) {
  if (!general_ || !landscape_) {
    error = "the person segmentation model is not loaded";
    return PersonResult::failed;
  }
  // Wider than 4:3 goes to the landscape model, the rest to the square one.
  PersonModel& model =
      uint64_t{frame.width} * 3 > uint64_t{frame.height} * 4 ? *landscape_ : *general_;
  fillModelInput(frame, model.input(), model.inputWidth(), model.inputHeight());
  if (!model.run()) {
    error = "XNNPACK could not run the person segmentation";
    return PersonResult::failed;
  }
  const size_t n = static_cast<size_t>(model.inputWidth()) * model.inputHeight();
  const float* out = model.output();
  // Exponential smoothing across frames stops flicker; a new size or model starts afresh.
  // Differences below 1/1024 snap to the new value, so a still picture settles exactly.
  if (smoothedFor_ != &model || smoothedW_ != frame.width || smoothedH_ != frame.height ||
      smoothed_.size() != n) {
    smoothed_.assign(out, out + n);
    smoothedFor_ = &model;
    smoothedW_ = frame.width;
    smoothedH_ = frame.height;
  } else {
    for (size_t i = 0; i < n; ++i) {
      const float d = out[i] - smoothed_[i];
      // Example: smoothed 0.2 and new 0.7 give 0.2 + 0.6 * 0.5 = 0.5.
      smoothed_[i] = std::fabs(d) < 1.0f / 1024 ? out[i] : smoothed_[i] + kSmoothing * d;
    }
  }
  mask_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    // Adding 0.5 before truncation rounds to nearest, so 1.0 maps to 255 and 0.5 to 128.
    const float v = std::clamp(smoothed_[i], 0.0f, 1.0f) * 255.0f + 0.5f;
    mask_[i] = static_cast<uint8_t>(v);
  }
  // The mask has the model's input size, not the frame's, and points into mask_, so its contents
  // change at the next call.
  mask = {mask_.data(), static_cast<uint32_t>(model.inputWidth()),
          static_cast<uint32_t>(model.inputHeight()), static_cast<size_t>(model.inputWidth())};
  return PersonResult::ok;
}

bool XnnpackVision::segmentForeground(const FrameView& frame, PlaneF& mask) {
  return salient_.segment(frame, mask);
}

}  // namespace tiralo::vision
