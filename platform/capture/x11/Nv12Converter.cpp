#include "platform/capture/x11/Nv12Converter.h"

#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>

namespace tiralo::screencap {

namespace {
size_t align64(size_t n) { return (n + 63) / 64 * 64; }
}  // namespace

Nv12Converter::Nv12Converter(int width, int height)
    : width_(width),
      height_(height),
      stride_(align64(static_cast<size_t>(width))),
      luma_(stride_ * static_cast<size_t>(height), 0),
      chroma_(stride_ * static_cast<size_t>((height + 1) / 2), 0) {}

void Nv12Converter::convert(const uint8_t* bgrx, size_t stride, int srcWidth, int srcHeight) {
  const uint8_t* src = bgrx;
  size_t srcStride = stride;
  if (srcWidth != width_ || srcHeight != height_) {
    if (scaled_.empty()) scaled_.resize(static_cast<size_t>(width_) * 4 * height_);
    libyuv::ARGBScale(bgrx, static_cast<int>(stride), srcWidth, srcHeight, scaled_.data(),
                      width_ * 4, width_, height_, libyuv::kFilterBox);
    src = scaled_.data();
    srcStride = static_cast<size_t>(width_) * 4;
  }
  if (usesBt709(width_, height_)) {
    bgrxToNv12Bt709(src, srcStride, width_, height_, luma_.data(), stride_, chroma_.data(),
                    stride_);
  } else {
    // libyuv's "ARGB" is B, G, R, A in memory: X's order. Its matrix is BT.601 video range.
    libyuv::ARGBToNV12(src, static_cast<int>(srcStride), luma_.data(), static_cast<int>(stride_),
                       chroma_.data(), static_cast<int>(stride_), width_, height_);
  }
}

// BT.709 video range in 8.8 fixed point (this libyuv has no BT.709 matrix for RGB to YUV):
// Y = 16 + (47 R + 157 G + 16 B) / 256, Cb = 128 + (-26 R - 86 G + 112 B) / 256,
// Cr = 128 + (112 R - 102 G - 10 B) / 256; chroma from the 2 x 2 block's mean.
void bgrxToNv12Bt709(const uint8_t* bgrx, size_t stride, int width, int height, uint8_t* y,
                     size_t yStride, uint8_t* uv, size_t uvStride) {
  for (int row = 0; row < height; row += 2) {
    const uint8_t* __restrict s0 = bgrx + static_cast<size_t>(row) * stride;
    const uint8_t* __restrict s1 = row + 1 < height ? s0 + stride : s0;
    uint8_t* __restrict y0 = y + static_cast<size_t>(row) * yStride;
    uint8_t* __restrict y1 = row + 1 < height ? y0 + yStride : y0;
    uint8_t* __restrict c = uv + static_cast<size_t>(row / 2) * uvStride;
    for (int x = 0; x < width; ++x) {
      const uint8_t* p = s0 + 4 * x;
      y0[x] = static_cast<uint8_t>(16 + ((47 * p[2] + 157 * p[1] + 16 * p[0] + 128) >> 8));
    }
    if (row + 1 < height) {
      for (int x = 0; x < width; ++x) {
        const uint8_t* p = s1 + 4 * x;
        y1[x] = static_cast<uint8_t>(16 + ((47 * p[2] + 157 * p[1] + 16 * p[0] + 128) >> 8));
      }
    }
    for (int x = 0; x < width; x += 2) {
      const int x1 = x + 1 < width ? x + 1 : x;
      const uint8_t* a = s0 + 4 * x;
      const uint8_t* b = s0 + 4 * x1;
      const uint8_t* d = s1 + 4 * x;
      const uint8_t* e = s1 + 4 * x1;
      const int bl = a[0] + b[0] + d[0] + e[0];
      const int gr = a[1] + b[1] + d[1] + e[1];
      const int rd = a[2] + b[2] + d[2] + e[2];
      // Sums of four: divide by 4 x 256.
      c[x] = static_cast<uint8_t>(128 + ((-26 * rd - 86 * gr + 112 * bl + 512) >> 10));
      c[x + 1] = static_cast<uint8_t>(128 + ((112 * rd - 102 * gr - 10 * bl + 512) >> 10));
    }
  }
}

}  // namespace tiralo::screencap
