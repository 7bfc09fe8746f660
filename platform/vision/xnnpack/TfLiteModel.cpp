/*
 * Turns a TFLite flatbuffer held in memory into the plain Model structs. Reader wraps the bytes
 * and checks each scalar read, table, vtable, offset and vector length against the buffer's size,
 * throwing Invalid at the first breach. parseModel reads the root in a fixed order: operator
 * codes, buffers, then the first subgraph's tensors, inputs, outputs and operators. That order
 * matters because tensors index buffers, and operators index codes and tensors, so each index can
 * be checked against what was read before it. Any Invalid is caught in parseModel, which clears
 * the model and reports the message.
 */
#include "platform/vision/xnnpack/TfLiteModel.h"

#include <cstring>
#include <limits>

namespace tiralo::vision::tflite {

namespace {

// Thrown for any malformed input; parseModel copies its message into the caller's error string.
struct Invalid {
  std::string what;
};

// Bounds-checked flatbuffer access over one byte array.
class Reader {
 public:
  explicit Reader(const std::vector<uint8_t>& b) : p_(b.data()), n_(b.size()) {}

  template <typename T>
  T scalar(size_t at) const {
    need(at, sizeof(T));
    T v;
    std::memcpy(&v, p_ + at, sizeof(T));
    return v;
  }
  void need(size_t at, size_t count) const {
    // Written as count > n_ - at after ruling out at > n_, so at + count is never formed and
    // cannot wrap. A 4-byte read at n_ - 4 passes; one at n_ - 3 fails.
    if (at > n_ || count > n_ - at) throw Invalid{"offset outside the file"};
  }
  const uint8_t* at(size_t off) const { return p_ + off; }

  // A table: its position and its vtable.
  struct Table {
    size_t pos = 0;
    size_t vtable = 0;
    uint16_t vtableSize = 0;
  };

  // A table starts with a signed 32-bit offset that is subtracted from its position to find the
  // vtable. The vtable starts with two uint16s: its own size, then the table's size. Example: pos
  // 100 holding 12 gives a vtable at 88. The vtable size must be even and at least 4, and both
  // vtable and table must lie inside the file.
  Table table(size_t pos) const {
    Table t;
    t.pos = pos;
    const int64_t soff = scalar<int32_t>(pos);
    const int64_t vt = static_cast<int64_t>(pos) - soff;
    if (vt < 0 || static_cast<uint64_t>(vt) >= n_) throw Invalid{"vtable outside the file"};
    t.vtable = static_cast<size_t>(vt);
    t.vtableSize = scalar<uint16_t>(t.vtable);
    if (t.vtableSize < 4 || t.vtableSize % 2) throw Invalid{"bad vtable"};
    need(t.vtable, t.vtableSize);
    const uint16_t tableSize = scalar<uint16_t>(t.vtable + 2);
    need(pos, tableSize);
    return t;
  }

  // Position of field i, or 0 when absent.
  size_t field(const Table& t, int i) const {
    // Entry i sits after the two header uint16s, at 4 + 2i. A vtable too short to hold it means
    // the field was never written: field 2 (entry 8) with a vtable size of 8 reads as absent.
    const size_t entry = 4 + 2 * static_cast<size_t>(i);
    if (entry + 2 > t.vtableSize) return 0;
    const uint16_t off = scalar<uint16_t>(t.vtable + entry);
    if (!off) return 0;
    const uint16_t tableSize = scalar<uint16_t>(t.vtable + 2);
    if (off >= tableSize) throw Invalid{"field outside its table"};
    return t.pos + off;
  }

  template <typename T>
  T get(const Table& t, int i, T fallback) const {
    const size_t f = field(t, i);
    return f ? scalar<T>(f) : fallback;
  }

  // Follows the offset stored at pos.
  size_t deref(size_t pos) const {
    // Offsets are unsigned and relative to where they are stored; the sum is formed in 64 bits so
    // it cannot wrap.
    const uint64_t target = static_cast<uint64_t>(pos) + scalar<uint32_t>(pos);
    if (target >= n_) throw Invalid{"reference outside the file"};
    return static_cast<size_t>(target);
  }

  // A vector at field i: (position of first element, length); length 0 when absent.
  std::pair<size_t, uint32_t> vector(const Table& t, int i, size_t elementSize) const {
    const size_t f = field(t, i);
    if (!f) return {0, 0};
    const size_t v = deref(f);
    const uint32_t len = scalar<uint32_t>(v);
    // A vector is a uint32 length followed by its elements. scalar<uint32_t>(v) has already
    // ensured v + 4 <= n_, and dividing the remaining bytes by the element size keeps len *
    // elementSize from overflowing.
    if (len > (n_ - v - 4) / elementSize) throw Invalid{"vector longer than the file"};
    return {v + 4, len};
  }

  std::string string(const Table& t, int i) const {
    auto [pos, len] = vector(t, i, 1);
    return len ? std::string(reinterpret_cast<const char*>(p_ + pos), len) : std::string();
  }

  std::vector<int32_t> ints(const Table& t, int i) const {
    auto [pos, len] = vector(t, i, 4);
    std::vector<int32_t> out(len);
    for (uint32_t k = 0; k < len; ++k) out[k] = scalar<int32_t>(pos + 4 * k);
    return out;
  }

  // The table at element k of a vector of tables.
  Table element(size_t first, uint32_t k) const { return table(deref(first + 4 * size_t{k})); }

  // The table at field i (a union value or a sub-table); pos 0 when absent.
  bool subTable(const Table& t, int i, Table& out) const {
    const size_t f = field(t, i);
    if (!f) return false;
    out = table(deref(f));
    return true;
  }

 private:
  const uint8_t* p_;
  size_t n_;
};

// Builtin options union types (schema's BuiltinOptions) that carry the fields used here.
enum OptionsType : uint8_t {
  kConv2DOptions = 1,
  kDepthwiseConv2DOptions = 2,
  kPool2DOptions = 5,
  kConcatenationOptions = 10,
  kAddOptions = 11,
  kReshapeOptions = 17,
  kResizeBilinearOptions = 15,
  kMulOptions = 21,
  kReducerOptions = 27,
};

void readOptions(const Reader& r, const Reader::Table& opTable, Operator& op) {
  // Field 3 holds the union's type byte and field 4 its table. A type of 0 or a missing table
  // leaves the Operator's defaults, and types not listed below are ignored.
  const uint8_t type = r.get<uint8_t>(opTable, 3, 0);
  Reader::Table o;
  if (!type || !r.subTable(opTable, 4, o)) return;
  switch (type) {
    case kConv2DOptions:
      op.padding = r.get<int8_t>(o, 0, 0);
      op.strideW = r.get<int32_t>(o, 1, 0);
      op.strideH = r.get<int32_t>(o, 2, 0);
      op.activation = r.get<int8_t>(o, 3, 0);
      op.dilationW = r.get<int32_t>(o, 4, 1);
      op.dilationH = r.get<int32_t>(o, 5, 1);
      break;
    case kDepthwiseConv2DOptions:
      op.padding = r.get<int8_t>(o, 0, 0);
      op.strideW = r.get<int32_t>(o, 1, 0);
      op.strideH = r.get<int32_t>(o, 2, 0);
      op.depthMultiplier = r.get<int32_t>(o, 3, 0);
      op.activation = r.get<int8_t>(o, 4, 0);
      op.dilationW = r.get<int32_t>(o, 5, 1);
      op.dilationH = r.get<int32_t>(o, 6, 1);
      break;
    case kPool2DOptions:
      op.padding = r.get<int8_t>(o, 0, 0);
      op.strideW = r.get<int32_t>(o, 1, 0);
      op.strideH = r.get<int32_t>(o, 2, 0);
      op.filterW = r.get<int32_t>(o, 3, 0);
      op.filterH = r.get<int32_t>(o, 4, 0);
      op.activation = r.get<int8_t>(o, 5, 0);
      break;
    case kConcatenationOptions:
      op.axis = r.get<int32_t>(o, 0, 0);
      op.activation = r.get<int8_t>(o, 1, 0);
      break;
    case kAddOptions:
    case kMulOptions:
      op.activation = r.get<int8_t>(o, 0, 0);
      break;
    case kResizeBilinearOptions:
      op.alignCorners = r.get<uint8_t>(o, 2, 0) != 0;
      op.halfPixelCenters = r.get<uint8_t>(o, 3, 0) != 0;
      break;
    case kReducerOptions:
      op.keepDims = r.get<uint8_t>(o, 0, 0) != 0;
      break;
    default:
      break;
  }
}

}  // namespace

// Each dimension must be positive and the running product must stay within int32 range, so larger
// counts also give -1. An empty shape gives 1. Example: {1, 256, 256, 3} gives 196608; {2, 0}
// gives -1.
int64_t elementCount(const std::vector<int32_t>& shape) {
  int64_t n = 1;
  for (int32_t d : shape) {
    if (d <= 0 || n > std::numeric_limits<int32_t>::max() / d) return -1;
    n *= d;
  }
  return n;
}

bool parseModel(const std::vector<uint8_t>& bytes, Model& model, std::string& error) {
  model = Model{};
  try {
    Reader r(bytes);
    // The size check comes before any read, since the identifier sits at bytes 4 to 7, after the
    // root offset at 0.
    if (bytes.size() < 8) throw Invalid{"too short"};
    if (std::memcmp(bytes.data() + 4, "TFL3", 4) != 0) throw Invalid{"not a TFLite model"};
    const Reader::Table root = r.table(r.deref(0));

    // Operator codes: the builtin code is field 3, or the deprecated byte of field 0.
    std::vector<std::pair<int, std::string>> codes;
    {
      auto [first, count] = r.vector(root, 1, 4);
      for (uint32_t k = 0; k < count; ++k) {
        const auto t = r.element(first, k);
        int code = r.get<int32_t>(t, 3, 0);
        const int deprecated = r.get<int8_t>(t, 0, 0);
        // The larger of the two codes is kept. Example: field 3 absent (0) and field 0 set to 3
        // gives 3, while a code written only to field 3 is kept as is.
        if (code < deprecated) code = deprecated;  // old writers fill only field 0
        codes.emplace_back(code, r.string(t, 1));
      }
    }
    // Buffers.
    {
      auto [first, count] = r.vector(root, 4, 4);
      for (uint32_t k = 0; k < count; ++k) {
        const auto t = r.element(first, k);
        auto [pos, len] = r.vector(t, 0, 1);
        // A field 1 value above 1 marks data held outside the flatbuffer, which this reader
        // refuses.
        if (r.get<uint64_t>(t, 1, 0) > 1) throw Invalid{"buffers outside the flatbuffer"};
        // Empty buffers get a null pointer. The others point into bytes, so the Model is usable
        // only while bytes lives and is unchanged.
        model.buffers.push_back({len ? r.at(pos) : nullptr, len});
      }
    }
    auto [subFirst, subCount] = r.vector(root, 2, 4);
    // Only subgraph 0 is read; any further subgraphs are ignored.
    if (subCount < 1) throw Invalid{"no subgraph"};
    const auto sg = r.element(subFirst, 0);
    {
      auto [first, count] = r.vector(sg, 0, 4);
      for (uint32_t k = 0; k < count; ++k) {
        const auto t = r.element(first, k);
        Tensor tensor;
        tensor.shape = r.ints(t, 0);
        tensor.type = r.get<int8_t>(t, 1, 0);
        tensor.buffer = r.get<uint32_t>(t, 2, 0);
        tensor.name = r.string(t, 3);
        // Buffers were read first so that this index can be checked here.
        if (tensor.buffer >= model.buffers.size())
          throw Invalid{"tensor buffer index out of range"};
        model.tensors.push_back(std::move(tensor));
      }
    }
    // Operator inputs may hold -1 for an omitted optional input. Model inputs and outputs, and
    // operator outputs, must all name existing tensors.
    const auto checkIndices = [&](const std::vector<int32_t>& v, bool optional) {
      for (int32_t i : v) {
        if (optional && i == -1) continue;
        if (i < 0 || static_cast<size_t>(i) >= model.tensors.size())
          throw Invalid{"tensor index out of range"};
      }
    };
    model.inputs = r.ints(sg, 1);
    model.outputs = r.ints(sg, 2);
    checkIndices(model.inputs, false);
    checkIndices(model.outputs, false);
    {
      auto [first, count] = r.vector(sg, 3, 4);
      for (uint32_t k = 0; k < count; ++k) {
        const auto t = r.element(first, k);
        Operator op;
        const uint32_t codeIndex = r.get<uint32_t>(t, 0, 0);
        if (codeIndex >= codes.size()) throw Invalid{"operator code index out of range"};
        op.builtin = codes[codeIndex].first;
        op.custom = codes[codeIndex].second;
        op.inputs = r.ints(t, 1);
        op.outputs = r.ints(t, 2);
        checkIndices(op.inputs, true);
        checkIndices(op.outputs, false);
        readOptions(r, t, op);
        auto [pos, len] = r.vector(t, 5, 1);
        // With no custom options, pos and len are both 0, which gives an empty range.
        op.customOptions.assign(r.at(pos), r.at(pos) + len);
        model.operators.push_back(std::move(op));
      }
    }
    // Every buffer a tensor names must hold exactly its data when it holds any.
    for (const auto& tensor : model.tensors) {
      const Buffer& b = model.buffers[tensor.buffer];
      if (!b.size) continue;
      const int64_t n = elementCount(tensor.shape);
      // Bytes per element by type; unlisted types such as kUInt8 count 1.
      const size_t elem = tensor.type == kFloat32 || tensor.type == kInt32 ? 4
                          : tensor.type == kFloat16                        ? 2
                          : tensor.type == kInt64                          ? 8
                                                                           : 1;
      if (n < 0 && !tensor.shape.empty()) throw Invalid{"bad tensor shape"};
      // Example: a kFloat32 tensor of shape {16, 3, 3, 3} has 432 elements and needs 432 * 4 =
      // 1728 bytes; any other buffer size is refused.
      if (static_cast<uint64_t>(tensor.shape.empty() ? 1 : n) * elem != b.size)
        throw Invalid{"tensor '" + tensor.name + "' does not match its buffer"};
    }
  } catch (const Invalid& e) {
    error = e.what;
    // Cleared so a failed parse leaves no partly filled model behind.
    model = Model{};
    return false;
  }
  return true;
}

}  // namespace tiralo::vision::tflite
