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
// Cr = 128 + (112 R - 102 G - 10 B) / 256; chroma from the 2 x 2 block's mean. Pixels are read
// as 32-bit words and CbCr written as 16-bit pairs so that the loops vectorise.
namespace {
typedef uint32_t __attribute__((may_alias)) Word;
typedef uint16_t __attribute__((may_alias)) Pair;

inline uint8_t lumaOf(uint32_t p) {
  const uint32_t b = p & 0xff, g = (p >> 8) & 0xff, r = (p >> 16) & 0xff;
  return static_cast<uint8_t>(16 + ((47 * r + 157 * g + 16 * b + 128) >> 8));
}
}  // namespace

__attribute__((optimize("O3"), target_clones("avx2", "default"))) void bgrxToNv12Bt709(
    const uint8_t* bgrx, size_t stride, int width, int height, uint8_t* y, size_t yStride,
    uint8_t* uv, size_t uvStride) {
  const int pairs = width / 2;
  for (int row = 0; row < height; row += 2) {
    const bool two = row + 1 < height;
    const Word* __restrict s0 = reinterpret_cast<const Word*>(bgrx + size_t(row) * stride);
    const Word* __restrict s1 =
        two ? reinterpret_cast<const Word*>(bgrx + size_t(row + 1) * stride) : s0;
    uint8_t* __restrict y0 = y + size_t(row) * yStride;
    for (int x = 0; x < width; ++x) y0[x] = lumaOf(s0[x]);
    if (two) {
      uint8_t* __restrict y1 = y0 + yStride;
      for (int x = 0; x < width; ++x) y1[x] = lumaOf(s1[x]);
    }
    Pair* __restrict c = reinterpret_cast<Pair*>(uv + size_t(row / 2) * uvStride);
    for (int i = 0; i < pairs; ++i) {
      const uint32_t a = s0[2 * i], b = s0[2 * i + 1], d = s1[2 * i], e = s1[2 * i + 1];
      // Red and blue summed side by side in 16-bit halves, green alone.
      const uint32_t rb = (a & 0xff00ff) + (b & 0xff00ff) + (d & 0xff00ff) + (e & 0xff00ff);
      const uint32_t gs =
          ((a >> 8) & 0xff) + ((b >> 8) & 0xff) + ((d >> 8) & 0xff) + ((e >> 8) & 0xff);
      const int bl = int(rb & 0xffff), rd = int(rb >> 16), gr = int(gs);
      const int cb = 128 + ((-26 * rd - 86 * gr + 112 * bl + 512) >> 10);
      const int cr = 128 + ((112 * rd - 102 * gr - 10 * bl + 512) >> 10);
      c[i] = static_cast<uint16_t>(cb | (cr << 8));
    }
    if (width & 1) {  // the last column pairs with itself
      const uint32_t a = s0[width - 1], d = s1[width - 1];
      const int bl = int(2 * ((a & 0xff) + (d & 0xff)));
      const int gr = int(2 * (((a >> 8) & 0xff) + ((d >> 8) & 0xff)));
      const int rd = int(2 * (((a >> 16) & 0xff) + ((d >> 16) & 0xff)));
      uint8_t* last = uv + size_t(row / 2) * uvStride + size_t(pairs) * 2;
      last[0] = static_cast<uint8_t>(128 + ((-26 * rd - 86 * gr + 112 * bl + 512) >> 10));
      last[1] = static_cast<uint8_t>(128 + ((112 * rd - 102 * gr - 10 * bl + 512) >> 10));
    }
  }
}

}  // namespace tiralo::screencap
