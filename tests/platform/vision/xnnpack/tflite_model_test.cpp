// The TFLite reader against the shipped model and against damaged copies of it: a model file
// is outside input, so every cut and every wrong offset must be refused, never followed.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

#include "platform/vision/xnnpack/TfLiteModel.h"

namespace tiralo::vision::tflite {
namespace {

std::vector<uint8_t> readModel(const char* name) {
  std::ifstream f(std::string(TIRALO_SOURCE_DIR) + "/models/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

class TfLiteModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bytes_ = readModel("selfie_segmentation_landscape.tflite");
    ASSERT_GT(bytes_.size(), 100000u) << "models missing: run scripts/fetch-model";
  }
  std::vector<uint8_t> bytes_;
};

// Catches a reader that misreads the tables it relies on (shapes, operators, options).
TEST_F(TfLiteModelTest, ReadsTheLandscapeModel) {
  Model m;
  std::string error;
  ASSERT_TRUE(parseModel(bytes_, m, error)) << error;
  ASSERT_EQ(m.inputs.size(), 1u);
  EXPECT_EQ(m.tensors[m.inputs[0]].shape, (std::vector<int32_t>{1, 144, 256, 3}));
  EXPECT_EQ(m.tensors[m.outputs[0]].shape, (std::vector<int32_t>{1, 144, 256, 1}));
  int convs = 0, custom = 0, resizes = 0;
  for (const auto& op : m.operators) {
    if (op.builtin == kConv2d) ++convs;
    if (op.builtin == kResizeBilinear) {
      ++resizes;
      EXPECT_TRUE(op.halfPixelCenters);
    }
    if (op.builtin == kCustom) {
      ++custom;
      EXPECT_EQ(op.custom, "Convolution2DTransposeBias");
      EXPECT_EQ(op.customOptions.size(), 12u);
    }
  }
  EXPECT_EQ(convs, 43);
  EXPECT_EQ(resizes, 3);
  EXPECT_EQ(custom, 1);
  EXPECT_EQ(m.operators[2].strideW, 2);  // the first convolution halves the picture
}

// Catches reads past the end: every cut of the file is refused (a sample of lengths across
// the whole file, denser at the start where the tables sit).
TEST_F(TfLiteModelTest, RefusesEveryTruncation) {
  std::vector<size_t> cuts;
  for (size_t n = 0; n < 4096; n += 7) cuts.push_back(n);
  for (size_t n = 4096; n < bytes_.size(); n += 997) cuts.push_back(n);
  cuts.push_back(bytes_.size() - 1);
  for (size_t n : cuts) {
    std::vector<uint8_t> cut(bytes_.begin(), bytes_.begin() + n);
    Model m;
    std::string error;
    EXPECT_FALSE(parseModel(cut, m, error)) << n;
  }
}

// Catches offsets followed without a check: random words overwritten with large or negative
// values either parse into a consistent model or are refused, never crash.
TEST_F(TfLiteModelTest, SurvivesWrongOffsets) {
  std::mt19937 rng(11);
  const uint32_t nasty[] = {0xFFFFFFFFu, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFF0u, 0x00010000u};
  int refused = 0;
  for (int round = 0; round < 3000; ++round) {
    auto copy = bytes_;
    // Most references sit in the first and last few kilobytes (tables, vtables, vectors).
    const size_t region = round % 2 ? copy.size() - 8192 : 0;
    const size_t at = region + (rng() % 8188) / 4 * 4;
    const uint32_t v = nasty[rng() % 5];
    std::memcpy(&copy[at], &v, 4);
    Model m;
    std::string error;
    if (!parseModel(copy, m, error)) {
      ++refused;
      continue;
    }
    for (const auto& op : m.operators)
      for (int32_t t : op.inputs) ASSERT_LT(t, static_cast<int32_t>(m.tensors.size()));
    for (const auto& t : m.tensors) ASSERT_LT(t.buffer, m.buffers.size());
  }
  EXPECT_GT(refused, 100);
}

// Catches a file that is not a model at all being taken for one.
TEST(TfLiteModel, RefusesOtherFiles) {
  for (std::string text : {std::string(""), std::string("TFL3"), std::string(64, '\0'),
                           std::string("\x08\0\0\0TFL3\xff\xff\xff\xff", 12)}) {
    std::vector<uint8_t> b(text.begin(), text.end());
    Model m;
    std::string error;
    EXPECT_FALSE(parseModel(b, m, error)) << text.size();
  }
}

}  // namespace
}  // namespace tiralo::vision::tflite
