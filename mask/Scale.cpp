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

void resamplePlanarF(const float* src, uint32_t sw, uint32_t sh, size_t srcStrideBytes, float* dst,
                     uint32_t dw, uint32_t dh, size_t dstStrideBytes) {
  auto srcRow = [&](uint32_t y) {
    return reinterpret_cast<const float*>(reinterpret_cast<const uint8_t*>(src) +
                                          y * srcStrideBytes);
  };
  auto dstRow = [&](uint32_t y) {
    return reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(dst) + y * dstStrideBytes);
  };
  const auto tx = taps(sw, dw);
  const auto ty = taps(sh, dh);
  std::vector<float> rowA(dw), rowB(dw);
  for (uint32_t y = 0; y < dh; ++y) {
    const float* s0 = srcRow(ty[y].i0);
    const float* s1 = srcRow(ty[y].i1);
    for (uint32_t x = 0; x < dw; ++x) {
      const float f = tx[x].f;
      rowA[x] = s0[tx[x].i0] * (1.0f - f) + s0[tx[x].i1] * f;
      rowB[x] = s1[tx[x].i0] * (1.0f - f) + s1[tx[x].i1] * f;
    }
    const float fy = ty[y].f;
    float* d = dstRow(y);
    for (uint32_t x = 0; x < dw; ++x) d[x] = rowA[x] * (1.0f - fy) + rowB[x] * fy;
  }
}

std::vector<uint8_t> scaledPlanar8(const vision::Plane8& src, uint32_t width, uint32_t height) {
  std::vector<uint8_t> out(static_cast<size_t>(width) * height);
  resamplePlanar8(src.data, src.width, src.height, src.bytesPerRow, out.data(), width, height,
                  width);
  return out;
}

std::vector<uint8_t> scaledFloatToBytes(const vision::PlaneF& src, uint32_t width,
                                        uint32_t height) {
  const size_t n = static_cast<size_t>(width) * height;
  std::vector<float> scaled(n);
  if (src.width == width && src.height == height) {
    for (uint32_t y = 0; y < height; ++y) {
      std::memcpy(&scaled[static_cast<size_t>(y) * width],
                  reinterpret_cast<const uint8_t*>(src.data) + y * src.bytesPerRow,
                  width * sizeof(float));
    }
  } else {
    resamplePlanarF(src.data, src.width, src.height, src.bytesPerRow, scaled.data(), width, height,
                    width * sizeof(float));
  }
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) {
    const float v = std::max(0.0f, std::min(255.0f, scaled[i] * 255.0f + 0.5f));
    out[i] = static_cast<uint8_t>(v);
  }
  return out;
}

}  // namespace tiralo::mask
