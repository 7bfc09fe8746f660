// The real vision service on photographs from Debian's python3-skimage data: the person model
// must find the astronaut and not the wall behind her, find no one in pictures of things, and
// its smoothing must settle on a still picture.
#include <gtest/gtest.h>

#include <cmath>

#include "mask/PersonMask.h"
#include "mask/Scale.h"
#include "platform/vision/xnnpack/PersonModel.h"
#include "platform/vision/xnnpack/XnnpackVision.h"
#include "tests/support/Png.h"

namespace tiralo::vision {
namespace {

const std::string kModels = std::string(TIRALO_SOURCE_DIR) + "/models";

struct Frame {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> bgra;
  FrameView view() const { return {bgra.data(), width, height, size_t{width} * 4}; }
};

Frame picture(const std::string& name) {
  testing::Picture p;
  EXPECT_TRUE(testing::readPng(kModels + "/pictures/" + name, p))
      << name << " missing: run scripts/fetch-test-pictures";
  Frame f{p.width, p.height, std::vector<uint8_t>(p.rgba.size())};
  mask::permuteRgbaToBgra(p.rgba.data(), f.bgra.data(), size_t{p.width} * p.height);
  return f;
}

// Share of mask bytes >= 128 inside a box.
double coverage(const std::vector<uint8_t>& m, uint32_t w, int x0, int y0, int x1, int y1) {
  size_t on = 0, all = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x, ++all) on += m[size_t(y) * w + x] >= 128;
  return static_cast<double>(on) / all;
}

std::vector<uint8_t> personMask(XnnpackVision& v, const Frame& f) {
  Plane8 plane;
  std::string error;
  EXPECT_EQ(v.segmentPerson(f.view(), plane, error), PersonResult::ok) << error;
  return mask::scaledPlanar8(plane, f.width, f.height);
}

class XnnpackVisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vision_.platformSupported())
        << vision_.whyUnsupported() << " (run scripts/fetch-model)";
  }
  XnnpackVision vision_{kModels};
};

// Catches a wrong network (weights, op mapping, channel order, input range): the astronaut's
// head and body are covered, the wall and the model rocket behind her are not. Boxes drawn by
// hand on the 512 x 512 picture, kept a margin inside the outline.
TEST_F(XnnpackVisionTest, FindsThePersonAndNotTheBackground) {
  const Frame f = picture("astronaut.png");
  const auto m = personMask(vision_, f);
  EXPECT_GT(coverage(m, f.width, 180, 50, 270, 150), 0.95) << "head";
  EXPECT_GT(coverage(m, f.width, 60, 260, 330, 500), 0.9) << "body";
  EXPECT_LT(coverage(m, f.width, 330, 0, 512, 240), 0.03) << "wall and rocket";
  EXPECT_LT(coverage(m, f.width, 0, 0, 140, 130), 0.05) << "flag";
}

// Catches a model that marks everything: pictures of things without a person stay empty.
TEST_F(XnnpackVisionTest, NoPersonGivesAnEmptyMask) {
  for (const char* name : {"brick.png", "motorcycle_left.png"}) {
    XnnpackVision fresh(kModels);
    ASSERT_TRUE(fresh.platformSupported());
    const Frame f = picture(name);
    const auto m = personMask(fresh, f);
    EXPECT_LT(coverage(m, f.width, 0, 0, f.width, f.height), 0.03) << name;
  }
}

// Catches smoothing that never settles (or state leaking between sizes): the same frame
// again and again gives the same mask; a switch to another picture of the same size lags one
// frame (blend), then settles on that picture's own mask.
TEST_F(XnnpackVisionTest, SmoothingSettlesOnAStillPicture) {
  const Frame person = picture("astronaut.png");
  const Frame bricks = picture("brick.png");
  std::vector<uint8_t> last, before;
  for (int i = 0; i < 15; ++i) {
    before = last;
    last = personMask(vision_, person);
  }
  EXPECT_EQ(last, before);
  const auto blended = personMask(vision_, bricks);
  // The newest frame weighs 0.6: where the head was, about 0.4 x 255 remains for one frame.
  double head = 0;
  for (int y = 60; y < 140; ++y)
    for (int x = 190; x < 260; ++x) head += blended[y * bricks.width + x];
  head /= 80 * 70;
  EXPECT_GT(head, 80) << "no blend with the previous frame";
  EXPECT_LT(head, 125) << "the new frame weighs too little";
  std::vector<uint8_t> settled;
  for (int i = 0; i < 15; ++i) settled = personMask(vision_, bricks);
  EXPECT_LT(coverage(settled, bricks.width, 0, 0, bricks.width, bricks.height), 0.03);
  XnnpackVision fresh(kModels);
  ASSERT_TRUE(fresh.platformSupported());
  EXPECT_EQ(personMask(fresh, bricks), settled) << "settled mask differs from a fresh run's";
}

// Catches a broken model choice: both shapes of frame run and give masks of the model's size.
TEST_F(XnnpackVisionTest, ChoosesTheModelByAspect) {
  const Frame f = picture("astronaut.png");
  Plane8 plane;
  std::string error;
  ASSERT_EQ(vision_.segmentPerson(f.view(), plane, error), PersonResult::ok);
  EXPECT_EQ(plane.width, 256u);
  EXPECT_EQ(plane.height, 256u);
  Frame wide{1280, 720, std::vector<uint8_t>(1280 * 720 * 4, 90)};
  ASSERT_EQ(vision_.segmentPerson(wide.view(), plane, error), PersonResult::ok);
  EXPECT_EQ(plane.width, 256u);
  EXPECT_EQ(plane.height, 144u);
}

// Catches a foreground segmentation that returns noise, edges or nothing: on the coffee
// picture the cup (a solid object in the middle) is found whole, the wooden table in the
// bottom-right corner is not; a textured wall gives no object.
TEST_F(XnnpackVisionTest, ForegroundFindsASolidObject) {
  const Frame f = picture("coffee.png");
  PlaneF plane;
  ASSERT_TRUE(vision_.segmentForeground(f.view(), plane));
  const auto m = mask::scaledFloatToBytes(plane, f.width, f.height);
  EXPECT_GT(coverage(m, f.width, 180, 100, 280, 180), 0.95) << "cup";
  EXPECT_LT(coverage(m, f.width, 480, 300, 600, 400), 0.05) << "table";
  EXPECT_LT(coverage(m, f.width, 0, 0, f.width, f.height), 0.7) << "everything";
  // A wall of bricks is texture, not an object in front of anything.
  const Frame wall = picture("brick.png");
  if (vision_.segmentForeground(wall.view(), plane)) {
    const auto w = mask::scaledFloatToBytes(plane, wall.width, wall.height);
    EXPECT_LT(coverage(w, wall.width, 0, 0, wall.width, wall.height), 0.05) << "bricks";
  }
  // A flat grey frame has no salient object.
  Frame flat{320, 180, std::vector<uint8_t>(320 * 180 * 4, 128)};
  EXPECT_FALSE(vision_.segmentForeground(flat.view(), plane));
}

// Catches the fp16 conversion going wrong on the values a model holds.
TEST(HalfToFloat, ConvertsNormalsSubnormalsAndSpecials) {
  EXPECT_EQ(halfToFloat(0x3C00), 1.0f);
  EXPECT_EQ(halfToFloat(0xC000), -2.0f);
  EXPECT_EQ(halfToFloat(0x3555), 0.333251953125f);
  EXPECT_EQ(halfToFloat(0x0001), 5.9604644775390625e-08f);
  EXPECT_EQ(halfToFloat(0x8000), -0.0f);
  EXPECT_TRUE(std::isinf(halfToFloat(0x7C00)));
  EXPECT_EQ(halfToFloat(0x7BFF), 65504.0f);
}

}  // namespace
}  // namespace tiralo::vision
