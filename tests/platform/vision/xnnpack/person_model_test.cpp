// Loading a person model from hostile files: small models of the fuzz corpus, each with one
// operand or shape changed, are refused with a message and never take the process down.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/vision/xnnpack/PersonModel.h"

namespace tiralo::vision {
namespace {

std::vector<uint8_t> corpusModel(const char* name) {
  std::ifstream f(std::string(TIRALO_SOURCE_DIR) + "/fuzz/corpus/tflite_model_fuzz/" + name,
                  std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// The bytes of a vector of int32 (its length first), as the model file holds it.
std::vector<uint8_t> ints(std::initializer_list<int32_t> values) {
  std::vector<uint8_t> b(4 * (values.size() + 1));
  const uint32_t n = uint32_t(values.size());
  std::memcpy(b.data(), &n, 4);
  size_t at = 4;
  for (int32_t v : values) {
    std::memcpy(b.data() + at, &v, 4);
    at += 4;
  }
  return b;
}

// Loads bytes through a file, as the helper loads its model; the error text.
std::string loadError(const std::vector<uint8_t>& bytes, bool& loaded) {
  char path[] = "/tmp/tiralo-person-model-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  close(fd);
  std::string error;
  loaded = PersonModel::load(path, error) != nullptr;
  unlink(path);
  return error;
}

// Catches operands looked up or shapes trusted without a check: an operand of -1 (TFLite's
// "left out") threw past the loader's error handling (std::terminate), and a tensor declared
// with another shape than its operator makes (here 2 channels where the convolution makes 1)
// reached XNNPACK, which asserts (abort) or writes past the buffer. Both are refused.
TEST(PersonModelLoad, BrokenOperatorsAreRefused) {
  const struct {
    const char* model;
    std::vector<uint8_t> from, to;
    const char* error;
  } cases[] = {
      {"conv_logistic", ints({0, 1, 2}), ints({-1, 1, 2}), "missing operand"},
      {"fp16_depthwise_resize", ints({0, 2, 3}), ints({-1, 2, 3}), "missing operand"},
      {"fp16_depthwise_resize", ints({1, 4, 4, 1}), ints({1, 4, 4, 2}),
       "output shape does not match the operator"},
  };
  for (const auto& c : cases) {
    auto bytes = corpusModel(c.model);
    ASSERT_FALSE(bytes.empty()) << c.model;
    bool loaded = false;
    EXPECT_EQ(loadError(bytes, loaded), "") << c.model;
    EXPECT_TRUE(loaded) << c.model;
    auto at = std::search(bytes.begin(), bytes.end(), c.from.begin(), c.from.end());
    ASSERT_NE(at, bytes.end()) << c.model;
    std::copy(c.to.begin(), c.to.end(), at);
    const std::string error = loadError(bytes, loaded);
    EXPECT_FALSE(loaded) << c.model;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.model << ": " << error;
  }
}

}  // namespace
}  // namespace tiralo::vision
