// The person model file as tiralo-person-mask reads it: the TFLite flatbuffer reader on any
// bytes, and (where XNNPACK is built) the whole load, which turns what the reader gave into
// an XNNPACK network (shapes, operator options, fp16 weights, custom operators).
#include <unistd.h>

#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "platform/vision/xnnpack/TfLiteModel.h"
#ifdef TIRALO_FUZZ_XNNPACK
#include "platform/vision/xnnpack/PersonModel.h"
#endif

using namespace tiralo::vision;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  tflite::Model model;
  std::string error;
  if (tflite::parseModel(bytes, model, error)) {
    // Everything the reader hands on points inside the file.
    for (const auto& b : model.buffers)
      if (b.size && (b.data < bytes.data() || b.data + b.size > bytes.data() + bytes.size()))
        __builtin_trap();
    for (const auto& t : model.tensors)
      if (t.buffer >= model.buffers.size()) __builtin_trap();
  } else if (error.empty()) {
    __builtin_trap();
  }
#ifdef TIRALO_FUZZ_XNNPACK
  const int fd = tiralo::fuzz::inputFd(data, size);
  if (fd < 0) return 0;
  error.clear();
  auto loaded = PersonModel::load(tiralo::fuzz::fdPath(fd), error, 1);
  close(fd);
  if (!loaded && error.empty()) __builtin_trap();
#endif
  return 0;
}
