// The refinement's arithmetic: grid height, seed sample points, chamfer distances, reach
// weights and truncation, exactly as the host app's masks depend on them.
#include "mask/Refine.h"

#include <gtest/gtest.h>

#include <random>

namespace tiralo::mask {
namespace {

std::vector<uint8_t> filled(uint32_t w, uint32_t h, uint8_t v) {
  return std::vector<uint8_t>(static_cast<size_t>(w) * h, v);
}

// Catches a wrong rounding of the grid height (order of operations, halves, the minimum 1).
TEST(GridHeight, RoundsHalfAwayFromZeroWithAtLeastOneRow) {
  struct Case {
    uint32_t w, h;
    int rows;
  } cases[] = {{1920, 1080, 36}, {1280, 720, 36}, {640, 480, 48}, {1080, 1080, 64},
               {128, 5, 3},      {1920, 16, 1},   {1920, 2, 1},   {2, 1080, 34560}};
  for (const auto& c : cases) EXPECT_EQ(gridHeight(c.w, c.h), c.rows) << c.w << "x" << c.h;
}

// Catches wrong chamfer weights, a missing neighbour in either pass, or seeds not at zero.
TEST(DistanceToSeeds, ChamferValuesFromOneSeed) {
  std::vector<bool> seeds(5 * 4, false);
  seeds[3 * 5 + 4] = true;  // bottom-right corner: only the backward pass reaches the rest
  const auto d = distanceToSeeds(seeds, 5, 4);
  auto at = [&](int x, int y) { return d[y * 5 + x]; };
  EXPECT_EQ(at(4, 3), 0.0f);
  EXPECT_EQ(at(0, 3), 4.0f);
  EXPECT_EQ(at(4, 0), 3.0f);
  EXPECT_EQ(at(3, 2), 1.414f);
  EXPECT_EQ(at(2, 1), 1.414f + 1.414f);
  EXPECT_NEAR(at(0, 0), 3 * 1.414f + 1.0f, 1e-5f);  // three diagonals and a step
  EXPECT_NEAR(at(0, 2), 1.414f + 3.0f, 1e-5f);
}

// Catches a grid without seeds getting anything but 1e9, and neighbours read off the grid.
TEST(DistanceToSeeds, NoSeedLeavesEveryCellFar) {
  const auto d = distanceToSeeds(std::vector<bool>(64 * 3, false), 64, 3);
  for (float v : d) ASSERT_EQ(v, 1e9f);
}

// Catches a subject mask being used when absent, or any change to the person mask then.
TEST(Combine, WithoutSubjectReturnsPersonBytes) {
  std::vector<uint8_t> person(40 * 30);
  for (size_t i = 0; i < person.size(); ++i) person[i] = static_cast<uint8_t>(i * 37);
  EXPECT_EQ(combine(person, nullptr, 40, 30), person);
}

// Catches subject pixels added when no sample point reaches 128 (127 is not a seed).
TEST(Combine, NoSeedMeansPersonMaskWhateverTheSubject) {
  const auto person = filled(320, 180, 127);
  const auto subject = filled(320, 180, 255);
  EXPECT_EQ(combine(person, &subject, 320, 180), person);
}

// Catches wrong reach thresholds, weight formula or truncation: a 64 x 64 frame maps one
// pixel to one cell, seeds fill column 0, so a pixel's distance is its column.
TEST(Combine, ReachWeightsByDistance) {
  auto person = filled(64, 64, 0);
  for (int y = 0; y < 64; ++y) person[y * 64] = 255;
  const auto subject = filled(64, 64, 200);
  const auto out = combine(person, &subject, 64, 64);
  struct Case {
    int column;
    uint8_t value;
  } cases[] = {{0, 255}, {1, 200}, {10, 200}, {11, 190}, {12, 112}, {13, 34}, {14, 0}, {63, 0}};
  for (int y : {0, 31, 63}) {
    for (const auto& c : cases) EXPECT_EQ(out[y * 64 + c.column], c.value) << c.column << "," << y;
  }
}

// Catches rounding instead of truncation: S = 255 halfway between the thresholds adds 127.
TEST(Combine, HalfReachAddsHalfTruncated) {
  const uint32_t w = 1600, h = 64;  // 25 pixels per cell; pixel 316 sits at 12.16 cells
  auto person = filled(w, h, 0);
  for (uint32_t y = 0; y < h; ++y) person[y * w] = 255;
  const auto subject = filled(w, h, 255);
  const auto out = combine(person, &subject, w, h);
  EXPECT_EQ(out[10 * w + 316], 127);
}

// Catches a value below the person mask, or anything above max(P, S), on random masks.
TEST(Combine, NeverLowersPersonNorExceedsSubject) {
  std::mt19937 rng(7);
  for (auto [w, h] : {std::pair{97u, 41u}, std::pair{2u, 2u}, std::pair{640u, 480u}}) {
    std::vector<uint8_t> person(w * h), subject(w * h);
    for (auto& v : person) v = rng() % 4 == 0 ? 255 : rng() % 140;
    for (auto& v : subject) v = rng() % 256;
    const auto out = combine(person, &subject, w, h);
    for (size_t i = 0; i < out.size(); ++i) {
      ASSERT_GE(out[i], person[i]) << i;
      ASSERT_LE(out[i], std::max(person[i], subject[i])) << i;
      if (person[i] >= subject[i]) {
        ASSERT_EQ(out[i], person[i]) << i;
      }
    }
  }
}

// Catches seed sample points computed in floating point or at cell centres: 1920 wide, grid
// column gx samples pixel (1920 * gx + 15) / 64, so 0, 30, ..., 1890 (row 0 samples pixel row 0).
TEST(Combine, SeedSamplePointsUseIntegerArithmetic) {
  const uint32_t w = 1920, h = 1080;
  const auto subject = filled(w, h, 255);
  for (auto [column, seeded] :
       {std::pair{1890u, true}, std::pair{1889u, false}, std::pair{1891u, false},
        std::pair{0u, true}, std::pair{30u, true}, std::pair{29u, false}, std::pair{15u, false}}) {
    auto person = filled(w, h, 0);
    person[column] = 255;
    const auto out = combine(person, &subject, w, h);
    const uint8_t near = out[5 * w + column];
    EXPECT_EQ(near, seeded ? 255 : 0) << column;
    if (!seeded) {
      EXPECT_EQ(out, person) << column;
    }
  }
}

// Catches a wrong single-row grid: 1920 x 16 has one grid row sampled at pixel row 8, and
// every pixel row reads that row (y0 = y1 = 0), so all output rows are the same.
TEST(Combine, SingleGridRowFor1920x16) {
  const uint32_t w = 1920, h = 16;
  const auto subject = filled(w, h, 255);
  auto person = filled(w, h, 0);
  person[8 * w + 0] = 255;  // grid cell (0, 0)
  const auto out = combine(person, &subject, w, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 1; x < w; ++x) ASSERT_EQ(out[y * w + x], out[x]) << x << "," << y;
  EXPECT_EQ(out[15 * w + 300], 255);  // 10 cells away: full reach
  EXPECT_EQ(out[15 * w + 1000], 0);   // far beyond reach
  auto offRow = filled(w, h, 0);
  offRow[0 * w + 0] = 255;  // row 0 is not the sample row
  EXPECT_EQ(combine(offRow, &subject, w, h), offRow);
}

// Catches grid rows rounded half down: 128 x 5 gives 3 rows sampling pixel rows 0, 1, 3;
// with 2 rows pixel row 1 would not be sampled.
TEST(Combine, HalfRowRoundsUpFor128x5) {
  const uint32_t w = 128, h = 5;
  const auto subject = filled(w, h, 255);
  auto person = filled(w, h, 0);
  person[1 * w + 0] = 255;
  const auto out = combine(person, &subject, w, h);
  EXPECT_NE(out, person);
  EXPECT_EQ(out[4 * w + 10], 255);
  auto row2 = filled(w, h, 0);
  row2[2 * w + 0] = 255;  // sampled by no grid row
  EXPECT_EQ(combine(row2, &subject, w, h), row2);
}

}  // namespace
}  // namespace tiralo::mask
