// Mask scaling: sizes, identity at equal size, strides, and the float-to-byte mapping.
#include "mask/Scale.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "mask/PersonMask.h"

namespace tiralo::mask {
namespace {

// Catches a resampler that shifts or blurs when no scaling is needed, or ignores the stride.
TEST(ScaledPlanar8, EqualSizeIsIdentityWithStride) {
  std::vector<uint8_t> src(7 * 10, 0xEE);  // stride 10, width 7
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 7; ++x) src[y * 10 + x] = static_cast<uint8_t>(y * 40 + x * 3);
  const auto out = scaledPlanar8({src.data(), 7, 5, 10}, 7, 5);
  ASSERT_EQ(out.size(), 35u);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 7; ++x) EXPECT_EQ(out[y * 7 + x], src[y * 10 + x]);
}

// Catches wrong output sizes, values outside the source range, and a lost flat level.
TEST(ScaledPlanar8, ResamplesToAnySize) {
  std::vector<uint8_t> flat(256 * 144, 200);
  for (auto [w, h] :
       {std::pair{1280u, 720u}, std::pair{2u, 2u}, std::pair{1920u, 1080u}, std::pair{3u, 1000u}}) {
    const auto out = scaledPlanar8({flat.data(), 256, 144, 256}, w, h);
    ASSERT_EQ(out.size(), size_t{w} * h);
    for (uint8_t v : out) ASSERT_EQ(v, 200);
  }
  // A left/right split stays a split: left edge 0, right edge 255, monotone between.
  std::vector<uint8_t> split(4 * 2, 0);
  split[2] = split[3] = split[6] = split[7] = 255;
  const auto out = scaledPlanar8({split.data(), 4, 2, 4}, 16, 3);
  for (int y = 0; y < 3; ++y) {
    EXPECT_EQ(out[y * 16], 0);
    EXPECT_EQ(out[y * 16 + 15], 255);
    for (int x = 1; x < 16; ++x) EXPECT_GE(out[y * 16 + x], out[y * 16 + x - 1]);
  }
}

// Catches a wrong float-to-byte rule: scale by 255, round half up, clamp to 0..255.
TEST(ScaledFloatToBytes, MapsValuesExactly) {
  const float in[8] = {0.0f, 1.0f, -0.5f, 2.0f, 0.5f, 1.5f / 255.0f, 0.4f / 255.0f, 0.6f / 255.0f};
  const auto out = scaledFloatToBytes({in, 4, 2, 4 * sizeof(float)}, 4, 2);
  const std::vector<uint8_t> want = {0, 255, 0, 255, 128, 2, 0, 1};
  EXPECT_EQ(out, want);
}

// Catches a float mask of another size not being resampled to the frame's size.
TEST(ScaledFloatToBytes, ResamplesOtherSizes) {
  std::vector<float> half(160 * 90, 0.5f);
  const auto out = scaledFloatToBytes({half.data(), 160, 90, 160 * sizeof(float)}, 1280, 720);
  ASSERT_EQ(out.size(), 1280u * 720u);
  for (uint8_t v : out) ASSERT_EQ(v, 128);
}

// Catches a channel permutation other than RGBA -> BGRA.
TEST(Permute, RgbaToBgra) {
  const uint8_t in[8] = {1, 2, 3, 4, 250, 251, 252, 253};
  uint8_t out[8];
  permuteRgbaToBgra(in, out, 2);
  const uint8_t want[8] = {3, 2, 1, 4, 252, 251, 250, 253};
  EXPECT_EQ(0, memcmp(out, want, 8));
}

}  // namespace
}  // namespace tiralo::mask
