// The X11 backend's picture conversion (platform/capture/x11/Nv12Converter): BT.709 video range
// for HD sizes, BT.601 below, scaling, strides and padding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/capture/x11/Nv12Converter.h"

namespace tiralo::screencap {
namespace {

struct Ref {
  double y, cb, cr;
};
// Video range reference from the standard's coefficients.
Ref reference(int r, int g, int b, bool bt709) {
  const double kr = bt709 ? 0.2126 : 0.299, kb = bt709 ? 0.0722 : 0.114, kg = 1 - kr - kb;
  const double R = r / 255.0, G = g / 255.0, B = b / 255.0;
  const double Y = kr * R + kg * G + kb * B;
  return {16 + 219 * Y, 128 + 224 * (B - Y) / (2 * (1 - kb)), 128 + 224 * (R - Y) / (2 * (1 - kr))};
}

std::vector<uint8_t> flat(int w, int h, int r, int g, int b) {
  std::vector<uint8_t> p(size_t(w) * h * 4);
  for (size_t i = 0; i < p.size(); i += 4) {
    p[i] = uint8_t(b);
    p[i + 1] = uint8_t(g);
    p[i + 2] = uint8_t(r);
    p[i + 3] = 0xff;
  }
  return p;
}

// Catches the wrong matrix for the size, full range instead of video range, swapped Cb/Cr or
// R/B, and coefficients off by more than a level.
TEST(Nv12Converter, ColoursMatchTheStandardMatrices) {
  const int colours[][3] = {{0, 0, 0},   {255, 255, 255}, {255, 0, 0},   {0, 255, 0},
                            {0, 0, 255}, {255, 128, 0},   {32, 64, 192}, {128, 128, 128}};
  for (const auto& [w, h, bt709] :
       {std::tuple{1280, 720, true}, std::tuple{640, 360, false}, std::tuple{1920, 1080, true}}) {
    Nv12Converter c(w, h);
    for (const auto& col : colours) {
      const auto src = flat(w, h, col[0], col[1], col[2]);
      c.convert(src.data(), size_t(w) * 4, w, h);
      const Ref ref = reference(col[0], col[1], col[2], bt709);
      const size_t mid = size_t(h / 2) * c.lumaStride() + w / 2;
      const size_t cmid = size_t(h / 4) * c.chromaStride() + (w / 4) * 2;
      EXPECT_NEAR(c.luma()[mid], ref.y, 1.5)
          << w << " " << col[0] << "," << col[1] << "," << col[2];
      EXPECT_NEAR(c.chroma()[cmid], ref.cb, 1.5) << w << " " << col[0] << "," << col[1];
      EXPECT_NEAR(c.chroma()[cmid + 1], ref.cr, 1.5) << w << " " << col[0] << "," << col[1];
    }
  }
}

// Catches strides that are not padded, padding that is not zero, and a picture not scaled as a
// whole (its quadrants must stay in place).
TEST(Nv12Converter, ScalesIntoPaddedPlanes) {
  const int sw = 400, sh = 200;
  std::vector<uint8_t> src(size_t(sw) * sh * 4, 0);
  for (int y = 0; y < sh; ++y)
    for (int x = 0; x < sw; ++x)
      if (x < sw / 2) src[(size_t(y) * sw + x) * 4 + 2] = 255;  // left half red
  Nv12Converter c(100, 50);
  EXPECT_EQ(c.lumaStride(), 128u);
  EXPECT_EQ(c.chromaStride(), 128u);
  EXPECT_EQ(c.lumaRows(), 50u);
  EXPECT_EQ(c.chromaRows(), 25u);
  c.convert(src.data(), size_t(sw) * 4, sw, sh);
  const Ref red = reference(255, 0, 0, false), black = reference(0, 0, 0, false);
  for (int y : {0, 25, 49}) {
    EXPECT_NEAR(c.luma()[size_t(y) * 128 + 10], red.y, 2);
    EXPECT_NEAR(c.luma()[size_t(y) * 128 + 90], black.y, 2);
    for (int x = 100; x < 128; ++x) EXPECT_EQ(c.luma()[size_t(y) * 128 + x], 0);
  }
  EXPECT_NEAR(c.chroma()[10 * 128 + 10], red.cb, 2);
  EXPECT_NEAR(c.chroma()[10 * 128 + 11], red.cr, 2);
}

// Catches the BT.709 path reading or writing past odd sizes' last column and row.
TEST(Nv12Converter, OddSizes) {
  const int w = 7, h = 5;
  const auto src = flat(w, h, 255, 255, 255);
  std::vector<uint8_t> y(64 * 5, 0xaa), uv(64 * 3, 0xaa);
  bgrxToNv12Bt709(src.data(), w * 4, w, h, y.data(), 64, uv.data(), 64);
  for (int r = 0; r < h; ++r) {
    for (int x = 0; x < w; ++x) EXPECT_EQ(y[r * 64 + x], 235);
    EXPECT_EQ(y[r * 64 + w], 0xaa);
  }
  for (int r = 0; r < 3; ++r) {
    for (int x = 0; x < 8; ++x) EXPECT_EQ(uv[r * 64 + x], 128);
    EXPECT_EQ(uv[r * 64 + 8], 0xaa);
  }
}

// Catches lanes mixed up in the 16-column SIMD path: on a random picture every byte must be what
// the documented fixed-point formulas give, in the vector part and the plain tail alike.
TEST(Nv12Converter, VectorAndPlainPathsAgreeWithTheFormula) {
  const int w = 53, h = 6;  // 48 columns vectorised, 5 plain
  std::vector<uint8_t> src(size_t(w) * h * 4);
  uint32_t seed = 12345;
  for (auto& b : src) b = uint8_t((seed = seed * 1103515245 + 12345) >> 16);
  std::vector<uint8_t> y(64 * h), uv(64 * (h / 2));
  bgrxToNv12Bt709(src.data(), w * 4, w, h, y.data(), 64, uv.data(), 64);
  auto px = [&](int x, int r, int k) { return int(src[(size_t(r) * w + x) * 4 + k]); };
  auto avg = [](int a, int b) { return (a + b + 1) >> 1; };
  for (int r = 0; r < h; ++r)
    for (int x = 0; x < w; ++x)
      ASSERT_EQ(y[r * 64 + x],
                16 + ((23 * px(x, r, 2) + 79 * px(x, r, 1) + 8 * px(x, r, 0) + 64) >> 7))
          << x << "," << r;
  for (int r = 0; r < h; r += 2)
    for (int x = 0; x < w; x += 2) {
      const int x1 = std::min(x + 1, w - 1);
      int c[3];
      for (int k = 0; k < 3; ++k)
        c[k] = avg(avg(px(x, r, k), px(x, r + 1, k)), avg(px(x1, r, k), px(x1, r + 1, k)));
      ASSERT_EQ(uv[(r / 2) * 64 + x], 128 + ((56 * c[0] - 43 * c[1] - 13 * c[2] + 64) >> 7)) << x;
      ASSERT_EQ(uv[(r / 2) * 64 + x + 1], 128 + ((-5 * c[0] - 51 * c[1] + 56 * c[2] + 64) >> 7))
          << x;
    }
}

}  // namespace
}  // namespace tiralo::screencap
