// A reader for the few TFLite flatbuffer tables a segmentation model uses. The model file is
// input like any other: every offset, length and index is checked against the file before
// it is followed, and anything out of bounds or unknown makes the whole model invalid.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tiralo::vision::tflite {

enum TensorType : int { kFloat32 = 0, kFloat16 = 1, kInt32 = 2, kUInt8 = 3, kInt64 = 4 };

// Builtin operator codes of the TFLite schema that this reader knows by name.
enum Builtin : int {
  kAdd = 0,
  kAveragePool2d = 1,
  kConcatenation = 2,
  kConv2d = 3,
  kDepthwiseConv2d = 4,
  kDequantize = 6,
  kLogistic = 14,
  kMaxPool2d = 17,
  kMul = 18,
  kRelu = 19,
  kRelu6 = 21,
  kReshape = 22,
  kResizeBilinear = 23,
  kCustom = 32,
  kPad = 34,
  kMean = 40,
  kHardSwish = 117,
};

enum Activation : int { kActNone = 0, kActRelu = 1, kActReluN1To1 = 2, kActRelu6 = 3 };
enum Padding : int { kSame = 0, kValid = 1 };

struct Tensor {
  std::vector<int32_t> shape;
  int type = 0;
  uint32_t buffer = 0;
  std::string name;
};

struct Buffer {
  const uint8_t* data = nullptr;  // into the model bytes; null when empty
  size_t size = 0;
};

struct Operator {
  int builtin = -1;
  std::string custom;  // custom_code for kCustom
  std::vector<int32_t> inputs;
  std::vector<int32_t> outputs;
  // Options of the ops above (defaults as the schema gives them).
  int padding = kSame;
  int strideW = 1, strideH = 1;
  int dilationW = 1, dilationH = 1;
  int filterW = 0, filterH = 0;
  int depthMultiplier = 1;
  int activation = kActNone;
  bool alignCorners = false;
  bool halfPixelCenters = false;
  bool keepDims = false;
  int axis = 0;
  std::vector<uint8_t> customOptions;
};

struct Model {
  std::vector<Tensor> tensors;
  std::vector<Operator> operators;
  std::vector<int32_t> inputs;
  std::vector<int32_t> outputs;
  std::vector<Buffer> buffers;
};

// Parses the first subgraph of a model held in bytes (which must outlive the result). False
// with error set when the file is not a model this reader can use safely.
bool parseModel(const std::vector<uint8_t>& bytes, Model& model, std::string& error);

// Number of elements of a shape; -1 when a dimension is not positive or the count overflows.
int64_t elementCount(const std::vector<int32_t>& shape);

}  // namespace tiralo::vision::tflite
