#include "mask/Scale.h"

#include <algorithm>
#include <cstring>

namespace tiralo::mask {

namespace {

// Source index pair and weight of the second one for each destination index.
struct Tap {
  uint32_t i0;
  uint32_t i1;
  float f;
};

std::vector<Tap> taps(uint32_t srcSize, uint32_t dstSize) {
  std::vector<Tap> t(dstSize);
  const double scale = static_cast<double>(srcSize) / dstSize;
  for (uint32_t o = 0; o < dstSize; ++o) {
    double s = (o + 0.5) * scale - 0.5;
    if (s < 0) s = 0;
    if (s > srcSize - 1) s = srcSize - 1;
    uint32_t i0 = static_cast<uint32_t>(s);
    uint32_t i1 = std::min(i0 + 1, srcSize - 1);
    t[o] = {i0, i1, static_cast<float>(s - i0)};
  }
  return t;
}

}  // namespace

void resamplePlanar8(const uint8_t* src, uint32_t sw, uint32_t sh, size_t srcStride, uint8_t* dst,
                     uint32_t dw, uint32_t dh, size_t dstStride) {
  if (sw == dw && sh == dh) {
    for (uint32_t y = 0; y < dh; ++y) std::memcpy(dst + y * dstStride, src + y * srcStride, dw);
    return;
  }
  // Fixed point: weights in 1/256, the horizontal pass kept at 8 extra bits.
  const auto tx = taps(sw, dw);
  const auto ty = taps(sh, dh);
  std::vector<uint16_t> wx(dw);
  for (uint32_t x = 0; x < dw; ++x) wx[x] = static_cast<uint16_t>(tx[x].f * 256.0f + 0.5f);
  std::vector<uint32_t> rowA(dw), rowB(dw);
  uint32_t haveA = UINT32_MAX, haveB = UINT32_MAX;
  auto horizontal = [&](uint32_t sy, std::vector<uint32_t>& row) {
    const uint8_t* s = src + sy * srcStride;
    for (uint32_t x = 0; x < dw; ++x) {
      const uint32_t w = wx[x];
      row[x] = s[tx[x].i0] * (256 - w) + s[tx[x].i1] * w;
    }
  };
  for (uint32_t y = 0; y < dh; ++y) {
    const uint32_t y0 = ty[y].i0, y1 = ty[y].i1;
    if (haveA != y0) {
      if (haveB == y0) {
        std::swap(rowA, rowB);
        std::swap(haveA, haveB);
      } else {
        horizontal(y0, rowA);
        haveA = y0;
      }
    }
    if (haveB != y1) {
      horizontal(y1, rowB);
      haveB = y1;
    }
    const uint32_t wy = static_cast<uint32_t>(ty[y].f * 256.0f + 0.5f);
    uint8_t* d = dst + y * dstStride;
    const uint32_t* a = rowA.data();
    const uint32_t* b = rowB.data();
    for (uint32_t x = 0; x < dw; ++x) {
      d[x] = static_cast<uint8_t>((a[x] * (256 - wy) + b[x] * wy + 32768) >> 16);
    }
  }
}

std::vector<uint8_t> scaledPlanar8(const vision::Plane8& src, uint32_t width, uint32_t height) {
  std::vector<uint8_t> out(static_cast<size_t>(width) * height);
  resamplePlanar8(src.data, src.width, src.height, src.bytesPerRow, out.data(), width, height,
                  width);
  return out;
}

namespace {
// v -> trunc(clamp(v * 255 + 0.5, 0, 255)).
inline uint8_t floatToByte(float v) {
  return static_cast<uint8_t>(std::max(0.0f, std::min(255.0f, v * 255.0f + 0.5f)));
}
}  // namespace

std::vector<uint8_t> scaledFloatToBytes(const vision::PlaneF& src, uint32_t width,
                                        uint32_t height) {
  std::vector<uint8_t> out(static_cast<size_t>(width) * height);
  auto srcRow = [&](uint32_t y) {
    return reinterpret_cast<const float*>(reinterpret_cast<const uint8_t*>(src.data) +
                                          y * src.bytesPerRow);
  };
  if (src.width == width && src.height == height) {
    for (uint32_t y = 0; y < height; ++y) {
      const float* s = srcRow(y);
      uint8_t* d = &out[static_cast<size_t>(y) * width];
      for (uint32_t x = 0; x < width; ++x) d[x] = floatToByte(s[x]);
    }
    return out;
  }
  // Resampled row by row straight into bytes: the same float per pixel as a resampled float
  // image would hold, without the frame-sized float buffer. Source rows are interpolated
  // horizontally once each.
  const auto tx = taps(src.width, width);
  const auto ty = taps(src.height, height);
  std::vector<float> rowA(width), rowB(width);
  uint32_t haveA = UINT32_MAX, haveB = UINT32_MAX;
  auto horizontal = [&](uint32_t sy, std::vector<float>& r) {
    const float* s = srcRow(sy);
    for (uint32_t x = 0; x < width; ++x) {
      const float f = tx[x].f;
      r[x] = s[tx[x].i0] * (1.0f - f) + s[tx[x].i1] * f;
    }
  };
  for (uint32_t y = 0; y < height; ++y) {
    const uint32_t y0 = ty[y].i0, y1 = ty[y].i1;
    if (haveA != y0) {
      if (haveB == y0) {
        std::swap(rowA, rowB);
        std::swap(haveA, haveB);
      } else {
        horizontal(y0, rowA);
        haveA = y0;
      }
    }
    if (haveB != y1) {
      horizontal(y1, rowB);
      haveB = y1;
    }
    const float fy = ty[y].f;
    uint8_t* d = &out[static_cast<size_t>(y) * width];
    for (uint32_t x = 0; x < width; ++x) d[x] = floatToByte(rowA[x] * (1.0f - fy) + rowB[x] * fy);
  }
  return out;
}

}  // namespace tiralo::mask
