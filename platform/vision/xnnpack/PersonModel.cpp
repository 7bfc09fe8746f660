/*
 * Loads a TFLite person segmentation file and turns it into an XNNPACK runtime that runs one frame
 * per call. load reads the whole file and parses it, then checks for a single 1xHxWx3 input and a
 * 1xHxWx1 output of the same H and W. It hands the model to GraphBuilder, which first turns fp16
 * DEQUANTIZE constants into fp32 and then defines one XNNPACK node per operator, checking each
 * declared shape before XNNPACK sees it. Weight data given to XNNPACK lives in the PersonModel's
 * constants_, which lives as long as the runtime. Input and output buffers are bound to the
 * runtime once in load, so run only invokes it: callers fill input() and read output() between
 * calls.
 */
#include "platform/vision/xnnpack/PersonModel.h"

#include <pthreadpool.h>
#include <xnnpack.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>

#include "platform/vision/xnnpack/TfLiteModel.h"

namespace tiralo::vision {

namespace tfl = tflite;

// Works on the bit pattern: sign moves from bit 15 to bit 31, and the 10-bit mantissa is shifted
// up 13 places to fill float's 23 bits.
float halfToFloat(uint16_t h) {
  const uint32_t sign = (h & 0x8000u) << 16;
  const uint32_t exp = (h >> 10) & 0x1F;
  const uint32_t man = h & 0x3FF;
  uint32_t bits;
  if (exp == 0) {
    if (man == 0) {
      bits = sign;
    } else {  // subnormal: value = man * 2^-24
      // Subnormal halves have no float bit pattern that is a plain shift, so the value is built
      // numerically: man 1 gives 2^-24, about 5.96e-8.
      float v = std::ldexp(static_cast<float>(man), -24);
      std::memcpy(&bits, &v, 4);
      bits |= sign;
    }
  } else if (exp == 31) {
    // Exponent 31 is infinity (man 0) or NaN; the mantissa shift keeps a NaN a NaN.
    bits = sign | 0x7F800000u | (man << 13);
  } else {
    // Rebias from half's 15 to float's 127: 0x3C00 has exp 15, so 15 + 112 = 127 and the result is
    // 1.0f.
    bits = sign | ((exp + 112) << 23) | (man << 13);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

bool PersonModel::initializeEngine() {
  // A function-local static runs xnn_initialize once per process, even with concurrent callers;
  // later calls return the cached result.
  static const bool ok = xnn_initialize(nullptr) == xnn_status_success;
  return ok;
}

PersonModel::~PersonModel() {
  // The runtime was created with pool_, so it is deleted before the pool. Both may be null when
  // load failed early, and the unique_ptr in load relies on this to clean up on each of its error
  // returns.
  if (runtime_) xnn_delete_runtime(runtime_);
  if (pool_) pthreadpool_destroy(pool_);
}

namespace {

// Thrown anywhere inside GraphBuilder and caught only in load, which deletes the half-built
// subgraph and turns what into the error text.
struct BuildError {
  std::string what;
};

void check(xnn_status s, const char* what) {
  if (s != xnn_status_success) throw BuildError{std::string(what) + " refused by XNNPACK"};
}

// Maps a TFLite fused activation to the output clamp XNNPACK applies; any other fused activation
// stops the build.
std::pair<float, float> activationRange(int activation) {
  const float inf = std::numeric_limits<float>::infinity();
  switch (activation) {
    case tfl::kActNone:
      return {-inf, inf};
    case tfl::kActRelu:
      return {0.0f, inf};
    case tfl::kActReluN1To1:
      return {-1.0f, 1.0f};
    case tfl::kActRelu6:
      return {0.0f, 6.0f};
    default:
      throw BuildError{"unsupported fused activation"};
  }
}

// memcpy because model bytes carry no alignment; the value is read in host byte order.
int32_t readI32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Walks the model's operators and defines the XNNPACK subgraph.
class GraphBuilder {
 public:
  // constants is PersonModel::constants_: every pointer given to XNNPACK as static data points
  // into it, so it must outlive the runtime.
  GraphBuilder(const tfl::Model& m, xnn_subgraph_t g, std::vector<std::vector<float>>& constants)
      : m_(m), g_(g), constants_(constants) {}

  // input and output tensor indices are remembered so value() can give them external ids 0 and 1.
  void build(uint32_t inputTensor, uint32_t outputTensor) {
    input_ = inputTensor;
    output_ = outputTensor;
    // Dequantise first: their outputs become constants for the nodes below.
    for (const auto& op : m_.operators) {
      if (op.builtin != tfl::kDequantize) continue;
      if (op.inputs.size() != 1 || op.outputs.size() != 1) throw BuildError{"bad DEQUANTIZE"};
      const auto& in = tensor(op.inputs[0]);
      const auto& buf = m_.buffers[in.buffer];
      // Only fp16 constants are accepted: the DEQUANTIZE output is never computed at run time, it
      // becomes a static tensor when a consumer asks for it.
      if (in.type != tfl::kFloat16 || !buf.data) throw BuildError{"DEQUANTIZE of no fp16 constant"};
      // An odd trailing byte is dropped; the element count check below rejects any buffer whose
      // length disagrees with the output shape.
      std::vector<float> v(buf.size / 2);
      for (size_t i = 0; i < v.size(); ++i) {
        uint16_t h;
        std::memcpy(&h, buf.data + 2 * i, 2);
        v[i] = halfToFloat(h);
      }
      if (static_cast<int64_t>(v.size()) != tfl::elementCount(tensor(op.outputs[0]).shape))
        throw BuildError{"DEQUANTIZE shape mismatch"};
      // Pushing into constants_ may move the inner vectors, but moving a vector keeps its heap
      // buffer, so data() pointers already handed to XNNPACK stay valid.
      dequantised_[op.outputs[0]] = constants_.size();
      constants_.push_back(std::move(v));
    }
    for (const auto& op : m_.operators) node(op);
  }

 private:
  // Operand -1 (an optional operand left out) names no tensor: the operator cannot be built.
  const tfl::Tensor& tensor(int32_t i) const {
    // Also rejects indices past the tensor table, so a malformed operand stops the build instead
    // of reading out of range.
    if (i < 0 || static_cast<size_t>(i) >= m_.tensors.size()) throw BuildError{"missing operand"};
    return m_.tensors[static_cast<size_t>(i)];
  }

  std::vector<size_t> dims(int32_t t) const {
    const auto& s = tensor(t).shape;
    // Rank 1 to XNN_MAX_TENSOR_DIMS, each dimension 1 to 65536, so later products and size_t casts
    // stay small.
    if (s.empty() || s.size() > XNN_MAX_TENSOR_DIMS) throw BuildError{"bad tensor rank"};
    std::vector<size_t> d;
    for (int32_t x : s) {
      if (x <= 0 || x > (1 << 16)) throw BuildError{"bad tensor dimension"};
      d.push_back(static_cast<size_t>(x));
    }
    return d;
  }

  // The fp32 data of a constant tensor (dequantised or stored as fp32), or null.
  const float* constantData(int32_t t) {
    // A DEQUANTIZE output is checked first because its own tensor has no buffer data of its own.
    if (auto it = dequantised_.find(t); it != dequantised_.end())
      return constants_[it->second].data();
    const auto& tt = tensor(t);
    const auto& b = m_.buffers[tt.buffer];
    if (!b.data) return nullptr;
    if (tt.type != tfl::kFloat32) throw BuildError{"constant of unsupported type"};
    std::vector<float> v(b.size / 4);
    std::memcpy(v.data(), b.data, v.size() * 4);  // the file gives no alignment
    constants_.push_back(std::move(v));
    return constants_.back().data();
  }

  // Defines each tensor once and memoises its id, so a tensor used by several operators is one
  // XNNPACK value. Constants get their data; other tensors get null data and XNNPACK holds them
  // internally.
  uint32_t value(int32_t t) {
    if (t < 0) throw BuildError{"missing operand"};
    if (auto it = ids_.find(t); it != ids_.end()) return it->second;
    const auto& tt = tensor(t);
    const auto d = dims(t);
    const float* data = constantData(t);
    if (!data && tt.type != tfl::kFloat32) throw BuildError{"non-float activation tensor"};
    uint32_t external = XNN_INVALID_VALUE_ID;
    uint32_t flags = 0;
    // Ids 0 and 1 match the two external values reserved by xnn_create_subgraph and bound in load.
    if (static_cast<uint32_t>(t) == input_) {
      external = 0;
      flags = XNN_VALUE_FLAG_EXTERNAL_INPUT;
    } else if (static_cast<uint32_t>(t) == output_) {
      external = 1;
      flags = XNN_VALUE_FLAG_EXTERNAL_OUTPUT;
    }
    uint32_t id = 0;
    check(xnn_define_tensor_value(g_, xnn_datatype_fp32, d.size(), d.data(), data, external, flags,
                                  &id),
          "tensor");
    ids_[t] = id;
    return id;
  }

  void needOperands(const tfl::Operator& op, size_t inputs, size_t outputs) {
    // Inputs are a minimum, so trailing optional operands are tolerated; outputs must match
    // exactly.
    if (op.inputs.size() < inputs || op.outputs.size() != outputs)
      throw BuildError{"operator with wrong operand count"};
  }

  // XNNPACK trusts the shapes a model declares: it asserts on some mismatches and writes past
  // a buffer on others. So every operator's output must be declared as what the operator makes
  // of its inputs, and a bias must hold one value per output channel.
  void expectOutput(const tfl::Operator& op, const std::vector<size_t>& shape) {
    if (dims(op.outputs[0]) != shape) throw BuildError{"output shape does not match the operator"};
  }
  void expectBias(int32_t t, size_t channels) {
    if (dims(t) != std::vector<size_t>{channels})
      throw BuildError{"bias does not match the filter"};
  }
  // Output size of a window sliding over size positions (TensorFlow's SAME and VALID).
  static size_t slide(size_t size, size_t window, int stride, int dilation, int padding) {
    if (stride < 1 || dilation < 1) throw BuildError{"bad stride or dilation"};
    const size_t span = (window - 1) * static_cast<size_t>(dilation) + 1;
    // SAME ignores the window: size 7, stride 2 gives ceil(7 / 2) = 4.
    if (padding == tfl::kSame) return (size + static_cast<size_t>(stride) - 1) / stride;
    if (size < span) throw BuildError{"window larger than its input"};
    // VALID: window 3 with dilation 2 spans 5, so size 7 at stride 1 gives (7 - 5) / 1 + 1 = 3.
    return (size - span) / static_cast<size_t>(stride) + 1;
  }
  // NumPy broadcasting of two shapes.
  static std::vector<size_t> broadcast(std::vector<size_t> a, std::vector<size_t> b) {
    // The shorter shape is padded with leading 1s: [1,8,8,16] with [16] becomes [1,8,8,16] with
    // [1,1,1,16], giving [1,8,8,16].
    if (a.size() < b.size()) std::swap(a, b);
    b.insert(b.begin(), a.size() - b.size(), 1);
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i] != b[i] && a[i] != 1 && b[i] != 1) throw BuildError{"shapes do not broadcast"};
      a[i] = std::max(a[i], b[i]);
    }
    return a;
  }
  // A global average over height and width: [N, 1, 1, C] or [N, C].
  void expectPooled(const tfl::Operator& op, const std::vector<size_t>& in) {
    const auto out = dims(op.outputs[0]);
    if (out != std::vector<size_t>{in[0], 1, 1, in[3]} && out != std::vector<size_t>{in[0], in[3]})
      throw BuildError{"output shape does not match the operator"};
  }

  std::vector<int32_t> intConstant(int32_t t) {
    const auto& tt = tensor(t);
    const auto& b = m_.buffers[tt.buffer];
    // Only constants are read, since MEAN axes and RESIZE sizes must be known while the graph is
    // built.
    if (tt.type != tfl::kInt32 || !b.data) throw BuildError{"expected an int32 constant"};
    std::vector<int32_t> v(b.size / 4);
    for (size_t i = 0; i < v.size(); ++i) v[i] = readI32(b.data + 4 * i);
    return v;
  }

  void node(const tfl::Operator& op) {
    switch (op.builtin) {
      // Already turned into a constant by build's first loop; no node is needed.
      case tfl::kDequantize:
        return;
      case tfl::kConv2d: {
        needOperands(op, 3, 1);
        const auto in = dims(op.inputs[0]), f = dims(op.inputs[1]);
        // TFLite filters are [out channels, kernel H, kernel W, in channels], so f[3] must equal
        // the input's channels and f[0] sets the output's.
        if (in.size() != 4 || f.size() != 4 || f[3] != in[3])
          throw BuildError{"bad CONV_2D shapes"};
        expectBias(op.inputs[2], f[0]);
        expectOutput(op, {in[0], slide(in[1], f[1], op.strideH, op.dilationH, op.padding),
                          slide(in[2], f[2], op.strideW, op.dilationW, op.padding), f[0]});
        auto [lo, hi] = activationRange(op.activation);
        const uint32_t flags = op.padding == tfl::kSame ? XNN_FLAG_TENSORFLOW_SAME_PADDING : 0;
        const uint32_t x = value(op.inputs[0]), w = value(op.inputs[1]), b = value(op.inputs[2]);
        // Padding is passed as zeros; with SAME the flag tells XNNPACK to work it out as
        // TensorFlow does. One group holds all channels.
        check(xnn_define_convolution_2d(g_, 0, 0, 0, 0, f[1], f[2], op.strideH, op.strideW,
                                        op.dilationH, op.dilationW, 1, f[3], f[0], lo, hi, x, w, b,
                                        value(op.outputs[0]), flags),
              "CONV_2D");
        return;
      }
      case tfl::kDepthwiseConv2d: {
        needOperands(op, 3, 1);
        const auto in = dims(op.inputs[0]), f = dims(op.inputs[1]);
        // Depthwise filters are [1, H, W, channels x multiplier], so f[3] is the output channel
        // count.
        if (in.size() != 4 || f.size() != 4 || op.depthMultiplier < 1 ||
            f[3] != in[3] * static_cast<size_t>(op.depthMultiplier))
          throw BuildError{"bad DEPTHWISE_CONV_2D shapes"};
        expectBias(op.inputs[2], f[3]);
        expectOutput(op, {in[0], slide(in[1], f[1], op.strideH, op.dilationH, op.padding),
                          slide(in[2], f[2], op.strideW, op.dilationW, op.padding), f[3]});
        auto [lo, hi] = activationRange(op.activation);
        const uint32_t flags = op.padding == tfl::kSame ? XNN_FLAG_TENSORFLOW_SAME_PADDING : 0;
        const uint32_t x = value(op.inputs[0]), w = value(op.inputs[1]), b = value(op.inputs[2]);
        check(xnn_define_depthwise_convolution_2d(
                  g_, 0, 0, 0, 0, f[1], f[2], op.strideH, op.strideW, op.dilationH, op.dilationW,
                  op.depthMultiplier, in[3], lo, hi, x, w, b, value(op.outputs[0]), flags),
              "DEPTHWISE_CONV_2D");
        return;
      }
      case tfl::kAdd:
      case tfl::kMul: {
        needOperands(op, 2, 1);
        expectOutput(op, broadcast(dims(op.inputs[0]), dims(op.inputs[1])));
        auto [lo, hi] = activationRange(op.activation);
        const uint32_t a = value(op.inputs[0]), b = value(op.inputs[1]);
        const uint32_t out = value(op.outputs[0]);
        // Both use the shape broadcast checked above and the fused clamp from activationRange.
        check(op.builtin == tfl::kAdd ? xnn_define_add2(g_, lo, hi, a, b, out, 0)
                                      : xnn_define_multiply2(g_, lo, hi, a, b, out, 0),
              "ADD/MUL");
        return;
      }
      case tfl::kRelu:
      case tfl::kRelu6: {
        needOperands(op, 1, 1);
        expectOutput(op, dims(op.inputs[0]));
        const float hi = op.builtin == tfl::kRelu6 ? 6.0f : std::numeric_limits<float>::infinity();
        const uint32_t x = value(op.inputs[0]);
        check(xnn_define_clamp(g_, 0.0f, hi, x, value(op.outputs[0]), 0), "RELU");
        return;
      }
      case tfl::kHardSwish: {
        needOperands(op, 1, 1);
        expectOutput(op, dims(op.inputs[0]));
        const uint32_t x = value(op.inputs[0]);
        check(xnn_define_hardswish(g_, x, value(op.outputs[0]), 0), "HARD_SWISH");
        return;
      }
      case tfl::kLogistic: {
        needOperands(op, 1, 1);
        expectOutput(op, dims(op.inputs[0]));
        const uint32_t x = value(op.inputs[0]);
        check(xnn_define_sigmoid(g_, x, value(op.outputs[0]), 0), "LOGISTIC");
        return;
      }
      case tfl::kMean: {
        needOperands(op, 2, 1);
        const auto axes = intConstant(op.inputs[1]);
        const auto in = dims(op.inputs[0]);
        // Only a mean over height and width is supported, in either axis order, as global average
        // pooling with no clamp.
        if (in.size() != 4 || axes.size() != 2 ||
            !((axes[0] == 1 && axes[1] == 2) || (axes[0] == 2 && axes[1] == 1)))
          throw BuildError{"MEAN other than over height and width"};
        expectPooled(op, in);
        const float inf = std::numeric_limits<float>::infinity();
        const uint32_t x = value(op.inputs[0]);
        check(xnn_define_global_average_pooling_2d(g_, -inf, inf, x, value(op.outputs[0]), 0),
              "MEAN");
        return;
      }
      case tfl::kAveragePool2d: {
        needOperands(op, 1, 1);
        const auto in = dims(op.inputs[0]);
        if (in.size() != 4) throw BuildError{"bad AVERAGE_POOL_2D shapes"};
        auto [lo, hi] = activationRange(op.activation);
        const uint32_t x = value(op.inputs[0]);
        const uint32_t out = value(op.outputs[0]);
        // A VALID window covering the whole input is a global average, built with the pooling node
        // that can also emit [N, C].
        if (op.padding == tfl::kValid && static_cast<size_t>(op.filterH) == in[1] &&
            static_cast<size_t>(op.filterW) == in[2]) {
          expectPooled(op, in);
          check(xnn_define_global_average_pooling_2d(g_, lo, hi, x, out, 0), "AVERAGE_POOL_2D");
        } else {
          if (op.filterH < 1 || op.filterW < 1) throw BuildError{"bad AVERAGE_POOL_2D filter"};
          expectOutput(op, {in[0], slide(in[1], size_t(op.filterH), op.strideH, 1, op.padding),
                            slide(in[2], size_t(op.filterW), op.strideW, 1, op.padding), in[3]});
          const uint32_t flags = op.padding == tfl::kSame ? XNN_FLAG_TENSORFLOW_SAME_PADDING : 0;
          check(xnn_define_average_pooling_2d(g_, 0, 0, 0, 0, op.filterH, op.filterW, op.strideH,
                                              op.strideW, lo, hi, x, out, flags),
                "AVERAGE_POOL_2D");
        }
        return;
      }
      case tfl::kResizeBilinear: {
        needOperands(op, 2, 1);
        const auto size = intConstant(op.inputs[1]);
        // Sizes must be positive before the size_t conversions below.
        if (size.size() != 2 || size[0] <= 0 || size[1] <= 0) throw BuildError{"bad RESIZE size"};
        const auto in = dims(op.inputs[0]);
        if (in.size() != 4) throw BuildError{"bad RESIZE shapes"};
        expectOutput(op, {in[0], size_t(size[0]), size_t(size[1]), in[3]});
        uint32_t flags = 0;  // half-pixel centres
        // align_corners wins over half_pixel_centers when both are set; with neither, the legacy
        // TensorFlow mapping is used.
        if (op.alignCorners) {
          flags = XNN_FLAG_ALIGN_CORNERS;
        } else if (!op.halfPixelCenters) {
          flags = XNN_FLAG_TENSORFLOW_LEGACY_MODE;
        }
        const uint32_t x = value(op.inputs[0]);
        check(xnn_define_static_resize_bilinear_2d(g_, size[0], size[1], x, value(op.outputs[0]),
                                                   flags),
              "RESIZE_BILINEAR");
        return;
      }
      case tfl::kCustom: {
        // Only the named transpose convolution custom op is accepted; any other custom op name
        // stops the build.
        if (op.custom != "Convolution2DTransposeBias") throw BuildError{"custom op " + op.custom};
        needOperands(op, 3, 1);
        // Options: padding, stride width, stride height (three int32).
        if (op.customOptions.size() != 12) throw BuildError{"bad transpose-convolution options"};
        // The first int32 (padding) is not read: padding is worked out from the declared sizes
        // instead.
        const int32_t strideW = readI32(op.customOptions.data() + 4);
        const int32_t strideH = readI32(op.customOptions.data() + 8);
        const auto in = dims(op.inputs[0]), f = dims(op.inputs[1]), out = dims(op.outputs[0]);
        if (in.size() != 4 || f.size() != 4 || out.size() != 4 || f[3] != in[3] || out[3] != f[0] ||
            strideW < 1 || strideH < 1 || strideW > 16 || strideH > 16)
          throw BuildError{"bad transpose-convolution shapes"};
        if (out[0] != in[0]) throw BuildError{"bad transpose-convolution shapes"};
        expectBias(op.inputs[2], f[0]);
        // Padding from the sizes: full output minus the wanted one, split as TF does.
        const int64_t fullH = (static_cast<int64_t>(in[1]) - 1) * strideH + f[1];
        const int64_t fullW = (static_cast<int64_t>(in[2]) - 1) * strideW + f[2];
        const int64_t padH = fullH - static_cast<int64_t>(out[1]);
        const int64_t padW = fullW - static_cast<int64_t>(out[2]);
        if (padH < 0 || padW < 0 || padH > 64 || padW > 64)
          throw BuildError{"transpose-convolution output size unreachable"};
        const uint32_t x = value(op.inputs[0]), w = value(op.inputs[1]), b = value(op.inputs[2]);
        const float inf = std::numeric_limits<float>::infinity();
        // Arguments run top, right, bottom, left: an odd total puts the extra row at the bottom
        // and the extra column at the right.
        check(xnn_define_deconvolution_2d(g_, padH / 2, padW - padW / 2, padH - padH / 2, padW / 2,
                                          0, 0, f[1], f[2], strideH, strideW, 1, 1, 1, in[3], f[0],
                                          -inf, inf, x, w, b, value(op.outputs[0]), 0),
              "Convolution2DTransposeBias");
        return;
      }
      default:
        // The message carries TFLite's numeric builtin code.
        throw BuildError{"unsupported operator " + std::to_string(op.builtin)};
    }
  }

  // Borrowed: the parsed model lives in load and outlives the builder.
  const tfl::Model& m_;
  xnn_subgraph_t g_;
  std::vector<std::vector<float>>& constants_;
  // DEQUANTIZE output tensor index to its slot in constants_.
  std::map<int32_t, size_t> dequantised_;
  // Tensor index to XNNPACK value id, filled by value().
  std::map<int32_t, uint32_t> ids_;
  uint32_t input_ = 0, output_ = 0;
};

}  // namespace

std::unique_ptr<PersonModel> PersonModel::load(const std::string& path, std::string& error,
                                               int threads) {
  if (!initializeEngine()) {
    error = "this CPU lacks what XNNPACK needs";
    return nullptr;
  }
  std::unique_ptr<PersonModel> m(new PersonModel());
  {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
      error = "cannot open " + path;
      return nullptr;
    }
    f.seekg(0, std::ios::end);
    const std::streamoff size = f.tellg();
    // Files over 64 MiB are refused before any allocation.
    if (size <= 0 || size > (64 << 20)) {
      error = path + ": empty or too large";
      return nullptr;
    }
    f.seekg(0);
    m->file_.resize(static_cast<size_t>(size));
    if (!f.read(reinterpret_cast<char*>(m->file_.data()), size)) {
      error = "cannot read " + path;
      return nullptr;
    }
  }
  tfl::Model model;
  // On failure parseModel's message is prefixed with the path.
  if (!tfl::parseModel(m->file_, model, error)) {
    error = path + ": " + error;
    return nullptr;
  }
  if (model.inputs.size() != 1 || model.outputs.size() != 1) {
    error = path + ": expected one input and one output";
    return nullptr;
  }
  const auto& in = model.tensors[model.inputs[0]].shape;
  const auto& out = model.tensors[model.outputs[0]].shape;
  // Input and output sides must match and lie in 8..1024; the output holds one channel per pixel.
  if (in.size() != 4 || in[0] != 1 || in[3] != 3 || in[1] < 8 || in[2] < 8 || in[1] > 1024 ||
      in[2] > 1024 || out.size() != 4 || out[0] != 1 || out[1] != in[1] || out[2] != in[2] ||
      out[3] != 1) {
    error = path + ": not a person segmentation model (input 1xHxWx3, output 1xHxWx1)";
    return nullptr;
  }
  m->inH_ = in[1];
  m->inW_ = in[2];

  xnn_subgraph_t graph = nullptr;
  // Two external value ids, 0 for input and 1 for output.
  if (xnn_create_subgraph(2, 0, &graph) != xnn_status_success) {
    error = "cannot create an XNNPACK subgraph";
    return nullptr;
  }
  try {
    GraphBuilder(model, graph, m->constants_).build(model.inputs[0], model.outputs[0]);
  } catch (const BuildError& e) {
    xnn_delete_subgraph(graph);
    error = path + ": " + e.what;
    return nullptr;
  }
  // With no pool XNNPACK runs on the caller's thread.
  if (threads > 1) m->pool_ = pthreadpool_create(threads);
  const xnn_status s = xnn_create_runtime_v2(graph, m->pool_, 0, &m->runtime_);
  // The runtime does not need the subgraph after creation, so it is freed on both outcomes.
  xnn_delete_subgraph(graph);
  if (s != xnn_status_success) {
    error = path + ": XNNPACK cannot compile the network";
    return nullptr;
  }
  const size_t pixels = static_cast<size_t>(m->inW_) * m->inH_;
  // XNN_EXTRA_BYTES of slack lets XNNPACK kernels read past the last element; these stores are
  // never resized again, so the bound pointers stay valid.
  m->inputStore_.assign(pixels * 3 + XNN_EXTRA_BYTES / sizeof(float), 0.0f);
  m->outputStore_.assign(pixels + XNN_EXTRA_BYTES / sizeof(float), 0.0f);
  m->input_ = m->inputStore_.data();
  m->output_ = m->outputStore_.data();
  const xnn_external_value ext[2] = {{0, m->input_}, {1, m->output_}};
  // Binding once here lets run() invoke without setup; a failure returns null and the destructor
  // frees the runtime and pool.
  if (xnn_setup_runtime(m->runtime_, 2, ext) != xnn_status_success) {
    error = path + ": XNNPACK cannot set the network up";
    return nullptr;
  }
  return m;
}

// Reads input_ and writes output_, the buffers bound in load; false when XNNPACK reports a
// failure.
bool PersonModel::run() { return xnn_invoke_runtime(runtime_) == xnn_status_success; }

}  // namespace tiralo::vision
