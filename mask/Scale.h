// Byte masks at frame size from the vision service's planes: bilinear resampling with
// half-pixel centres (identity when the sizes match).
#pragma once
#include <cstdint>
#include <vector>

#include "platform/vision/Vision.h"

namespace tiralo::mask {

// The person mask resampled to width x height, row stride = width.
std::vector<uint8_t> scaledPlanar8(const vision::Plane8& src, uint32_t width, uint32_t height);

// The float foreground mask at width x height (copied when the sizes match, resampled
// otherwise), each value v mapped to trunc(clamp(v * 255 + 0.5, 0, 255)).
std::vector<uint8_t> scaledFloatToBytes(const vision::PlaneF& src, uint32_t width, uint32_t height);

// Bilinear resampling of one plane (half-pixel centres, edges clamped).
void resamplePlanar8(const uint8_t* src, uint32_t sw, uint32_t sh, size_t srcStride, uint8_t* dst,
                     uint32_t dw, uint32_t dh, size_t dstStride);

}  // namespace tiralo::mask
