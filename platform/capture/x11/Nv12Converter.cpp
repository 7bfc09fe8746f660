/*
 * Turns a 32-bit BGRx picture into two NV12 planes held by the converter. convert() first
 * box-scales the source into the scaled_ buffer when its size differs from the output size. It
 * then picks a conversion by output size: this file's own fixed-point BT.709 code, or libyuv's
 * BT.601. The BT.709 path walks the picture two rows at a time. An SSSE3 routine does whole
 * 16-column blocks when the CPU has it, and plain C++ finishes the remaining columns or the whole
 * row pair. Both paths write into the row-padded planes the constructor sized, which the getters
 * expose until the next convert().
 */
#include "platform/capture/x11/Nv12Converter.h"

#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tiralo::screencap {

namespace {
// Rounds up to a multiple of 64: 1366 gives (1366 + 63) / 64 * 64 = 1408, while 1920 stays 1920.
size_t align64(size_t n) { return (n + 63) / 64 * 64; }
}  // namespace

// Both planes share one stride, since a chroma row holds width/2 interleaved Cb,Cr pairs, which is
// width bytes. For an odd width the last pair writes byte width, which still fits because an odd
// width is never a multiple of 64, so stride_ exceeds it. Chroma has (height + 1) / 2 rows, e.g. 3
// for height 5.
Nv12Converter::Nv12Converter(int width, int height)
    : width_(width),
      height_(height),
      stride_(align64(static_cast<size_t>(width))),
      luma_(stride_ * static_cast<size_t>(height), 0),
      chroma_(stride_ * static_cast<size_t>((height + 1) / 2), 0) {}

// stride is the source's bytes per row and may exceed srcWidth * 4. The planes are overwritten in
// place, so pointers from luma() and chroma() see the new picture.
void Nv12Converter::convert(const uint8_t* bgrx, size_t stride, int srcWidth, int srcHeight) {
  const uint8_t* src = bgrx;
  size_t srcStride = stride;
  if (srcWidth != width_ || srcHeight != height_) {
    // Sized once, on the first call that needs scaling; the output size never changes, so later
    // calls reuse it.
    if (scaled_.empty()) scaled_.resize(static_cast<size_t>(width_) * 4 * height_);
    // The box filter averages every source pixel under each output pixel. The result is packed at
    // width * 4 bytes per row.
    libyuv::ARGBScale(bgrx, static_cast<int>(stride), srcWidth, srcHeight, scaled_.data(),
                      width_ * 4, width_, height_, libyuv::kFilterBox);
    src = scaled_.data();
    srcStride = static_cast<size_t>(width_) * 4;
  }
  // Decided by the output size, not the source size: a 1920x1080 output uses BT.709 and a 960x540
  // one BT.601.
  if (usesBt709(width_, height_)) {
    bgrxToNv12Bt709(src, srcStride, width_, height_, luma_.data(), stride_, chroma_.data(),
                    stride_);
  } else {
    // libyuv's "ARGB" is B, G, R, A in memory: X's order. Its matrix is BT.601 video range.
    libyuv::ARGBToNV12(src, static_cast<int>(srcStride), luma_.data(), static_cast<int>(stride_),
                       chroma_.data(), static_cast<int>(stride_), width_, height_);
  }
}

// BT.709 video range in 1.7 fixed point (this libyuv has no BT.709 matrix for RGB to YUV; the
// precision is libyuv's own for BT.601): Y = 16 + (23 R + 79 G + 8 B) / 128,
// Cb = 128 + (-13 R - 43 G + 56 B) / 128, Cr = 128 + (56 R - 51 G - 5 B) / 128, rounded; chroma
// from the 2 x 2 block averaged down the rows, then across (rounding up each time). The SSSE3
// path and the plain one give the same bytes.
namespace {

// Rounds up, the same as _mm_avg_epu8 does per byte, which keeps both paths byte-identical:
// avg(10, 13) = 12.
inline int avg(int a, int b) { return (a + b + 1) >> 1; }

// p points at B, G, R, X; the +64 rounds the >> 7. For white, (23 + 79 + 8) * 255 = 28050, and
// 28114 >> 7 = 219, so Y = 235.
inline uint8_t lumaOf(const uint8_t* p) {
  return static_cast<uint8_t>(16 + ((23 * p[2] + 79 * p[1] + 8 * p[0] + 64) >> 7));
}

// Columns [from, width) of a row pair.
void bt709Plain(const uint8_t* s0, const uint8_t* s1, uint8_t* y0, uint8_t* y1, uint8_t* c,
                int from, int width) {
  // y1 is null on an odd last row. The caller then points s1 at s0, so no second luma row is
  // written and chroma averages the row with itself.
  for (int x = from; x < width; ++x) {
    y0[x] = lumaOf(s0 + 4 * x);
    if (y1) y1[x] = lumaOf(s1 + 4 * x);
  }
  for (int x = from; x < width; x += 2) {
    const int x1 = x + 1 < width ? x + 1 : x;  // an odd last column pairs with itself
    int ch[3];
    for (int k = 0; k < 3; ++k)
      ch[k] = avg(avg(s0[4 * x + k], s1[4 * x + k]), avg(s0[4 * x1 + k], s1[4 * x1 + k]));
    const int b = ch[0], g = ch[1], r = ch[2];
    // Even bytes of the chroma row hold Cb and odd ones Cr. from must therefore be even, and the
    // SSSE3 path only ever returns multiples of 16.
    c[x] = static_cast<uint8_t>(128 + ((56 * b - 43 * g - 13 * r + 64) >> 7));
    c[x + 1] = static_cast<uint8_t>(128 + ((-5 * b - 51 * g + 56 * r + 64) >> 7));
  }
}

#if defined(__x86_64__) || defined(__i386__)
// Makes 16 luma bytes from 64 source bytes. maddubs multiplies the unsigned pixel bytes by the
// signed weights (B 8, G 79, R 23, X 0) and adds adjacent products. hadd then adds those pairs,
// leaving one 16-bit sum per pixel, at most 28050, which fits. packus never clips, since (28050 +
// 64) >> 7 = 219, and adding 16 last gives at most 235.
__attribute__((target("ssse3"))) inline void luma16(const uint8_t* src, uint8_t* dst) {
  const __m128i kY = _mm_setr_epi8(8, 79, 23, 0, 8, 79, 23, 0, 8, 79, 23, 0, 8, 79, 23, 0);
  const __m128i k64 = _mm_set1_epi16(64);
  const __m128i* p = reinterpret_cast<const __m128i*>(src);
  const __m128i lo = _mm_hadd_epi16(_mm_maddubs_epi16(_mm_loadu_si128(p), kY),
                                    _mm_maddubs_epi16(_mm_loadu_si128(p + 1), kY));
  const __m128i hi = _mm_hadd_epi16(_mm_maddubs_epi16(_mm_loadu_si128(p + 2), kY),
                                    _mm_maddubs_epi16(_mm_loadu_si128(p + 3), kY));
  const __m128i y = _mm_packus_epi16(_mm_srli_epi16(_mm_add_epi16(lo, k64), 7),
                                     _mm_srli_epi16(_mm_add_epi16(hi, k64), 7));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_add_epi8(y, _mm_set1_epi8(16)));
}

// 16 columns at a time; returns how many columns it did.
__attribute__((target("ssse3"))) int bt709Ssse3(const uint8_t* s0, const uint8_t* s1, uint8_t* y0,
                                                uint8_t* y1, uint8_t* c, int width) {
  // Cb and Cr weights in B, G, R, X order; the negative ones fit because maddubs takes its second
  // operand as signed bytes.
  const __m128i kU =
      _mm_setr_epi8(56, -43, -13, 0, 56, -43, -13, 0, 56, -43, -13, 0, 56, -43, -13, 0);
  const __m128i kV = _mm_setr_epi8(-5, -51, 56, 0, -5, -51, 56, 0, -5, -51, 56, 0, -5, -51, 56, 0);
  const __m128i k64 = _mm_set1_epi16(64);
  // Adding 0x80 to each signed chroma byte (-128..127) wraps it to the value offset by 128.
  const __m128i k128 = _mm_set1_epi8(static_cast<char>(0x80));
  int x = 0;
  // Only whole 16-column blocks are done here. The caller finishes the tail in bt709Plain,
  // starting from the returned x.
  for (; x + 16 <= width; x += 16) {
    luma16(s0 + 4 * x, y0 + x);
    if (y1) luma16(s1 + 4 * x, y1 + x);
    const __m128i* p0 = reinterpret_cast<const __m128i*>(s0 + 4 * x);
    const __m128i* p1 = reinterpret_cast<const __m128i*>(s1 + 4 * x);
    __m128i h[2];
    for (int half = 0; half < 2; ++half) {
      // Each half covers 8 pixels. The two rows are averaged per byte first, rounding up, as avg
      // does down the rows.
      const __m128i v0 =
          _mm_avg_epu8(_mm_loadu_si128(p0 + 2 * half), _mm_loadu_si128(p1 + 2 * half));
      const __m128i v1 =
          _mm_avg_epu8(_mm_loadu_si128(p0 + 2 * half + 1), _mm_loadu_si128(p1 + 2 * half + 1));
      // Shuffle mask 0x88 keeps pixels 0 and 2 of each register and 0xdd keeps pixels 1 and 3.
      // Averaging the two pairs horizontal neighbours, so h[half] holds the averages of 4 blocks.
      const __m128 f0 = _mm_castsi128_ps(v0), f1 = _mm_castsi128_ps(v1);
      h[half] = _mm_avg_epu8(_mm_castps_si128(_mm_shuffle_ps(f0, f1, 0x88)),
                             _mm_castps_si128(_mm_shuffle_ps(f0, f1, 0xdd)));
    }
    // One 16-bit weighted sum per block, 8 in all. srai keeps the sign, like >> on int in
    // bt709Plain.
    const __m128i u = _mm_srai_epi16(
        _mm_add_epi16(_mm_hadd_epi16(_mm_maddubs_epi16(h[0], kU), _mm_maddubs_epi16(h[1], kU)),
                      k64),
        7);
    const __m128i v = _mm_srai_epi16(
        _mm_add_epi16(_mm_hadd_epi16(_mm_maddubs_epi16(h[0], kV), _mm_maddubs_epi16(h[1], kV)),
                      k64),
        7);
    // The chroma values lie within -128..127, so packs never saturates. unpacklo interleaves Cb
    // and Cr into 16 bytes covering 8 blocks.
    const __m128i uv = _mm_unpacklo_epi8(_mm_packs_epi16(u, u), _mm_packs_epi16(v, v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(c + x), _mm_add_epi8(uv, k128));
  }
  return x;
}

// The CPU is queried once per process; later calls read the static.
bool haveSsse3() {
  static const bool have = __builtin_cpu_supports("ssse3");
  return have;
}
#endif

}  // namespace

// For an odd height the last pass has a single row, used as both rows of each chroma block.
void bgrxToNv12Bt709(const uint8_t* bgrx, size_t stride, int width, int height, uint8_t* y,
                     size_t yStride, uint8_t* uv, size_t uvStride) {
  for (int row = 0; row < height; row += 2) {
    const bool two = row + 1 < height;
    const uint8_t* s0 = bgrx + size_t(row) * stride;
    const uint8_t* s1 = two ? s0 + stride : s0;
    uint8_t* y0 = y + size_t(row) * yStride;
    uint8_t* y1 = two ? y0 + yStride : nullptr;
    uint8_t* c = uv + size_t(row / 2) * uvStride;
    int done = 0;
#if defined(__x86_64__) || defined(__i386__)
    if (haveSsse3()) done = bt709Ssse3(s0, s1, y0, y1, c, width);
#endif
    bt709Plain(s0, s1, y0, y1, c, done, width);
  }
}

}  // namespace tiralo::screencap
