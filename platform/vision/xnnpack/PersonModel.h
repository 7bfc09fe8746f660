// One person segmentation network (a TFLite file) compiled once into an XNNPACK runtime:
// fp16 weights dequantised at load, the subgraph built once, each frame one invoke into
// buffers set up at load (no allocation per frame).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

typedef struct xnn_runtime* xnn_runtime_t;
typedef struct pthreadpool* pthreadpool_t;

namespace tiralo::vision {

class PersonModel {
 public:
  ~PersonModel();
  PersonModel(const PersonModel&) = delete;
  PersonModel& operator=(const PersonModel&) = delete;

  // Loads and compiles the model; null with error set when the file is missing, unreadable,
  // not a model of the expected form, or the CPU cannot run it. threads > 1 uses a pool.
  static std::unique_ptr<PersonModel> load(const std::string& path, std::string& error,
                                           int threads = 1);
  // Process-wide XNNPACK start; false when this CPU lacks what XNNPACK needs.
  static bool initializeEngine();

  int inputWidth() const { return inW_; }
  int inputHeight() const { return inH_; }
  // RGB in [0, 1], inputHeight x inputWidth x 3 (row-major, interleaved).
  float* input() { return input_; }
  // Person probability per pixel, inputHeight x inputWidth.
  const float* output() const { return output_; }
  bool run();

 private:
  PersonModel() = default;
  std::vector<uint8_t> file_;
  std::vector<std::vector<float>> constants_;  // dequantised and copied weights
  std::vector<float> inputStore_, outputStore_;
  float* input_ = nullptr;
  float* output_ = nullptr;
  int inW_ = 0, inH_ = 0;
  xnn_runtime_t runtime_ = nullptr;
  pthreadpool_t pool_ = nullptr;
};

// IEEE half to single precision.
float halfToFloat(uint16_t h);

}  // namespace tiralo::vision
