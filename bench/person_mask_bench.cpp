// tiralo-person-mask per 1280 x 720 frame: the whole shipped helper through its pipes, the
// pipeline without the pipes, the network's inference alone (one thread and two), and a plain
// loop implementation of the network's heaviest layer beside it.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "mask/PersonMask.h"
#include "mask/Refine.h"
#include "mask/Scale.h"
#include "platform/vision/xnnpack/PersonModel.h"
#include "platform/vision/xnnpack/TfLiteModel.h"
#include "platform/vision/xnnpack/XnnpackVision.h"
#include "tests/support/Png.h"

namespace {

using namespace tiralo;

const std::string kModels = std::string(TIRALO_SOURCE_DIR) + "/models";
constexpr uint32_t kW = 1280, kH = 720;

// The astronaut photograph stretched to 1280 x 720 (RGBA), so the segmentations see a person.
const std::vector<uint8_t>& frameRgba() {
  static const std::vector<uint8_t> frame = [] {
    testing::Picture p;
    if (!testing::readPng(kModels + "/pictures/astronaut.png", p)) {
      std::fprintf(stderr, "run scripts/fetch-test-pictures\n");
      std::exit(1);
    }
    std::vector<uint8_t> out(size_t{kW} * kH * 4);
    for (uint32_t y = 0; y < kH; ++y)
      for (uint32_t x = 0; x < kW; ++x)
        std::memcpy(&out[(size_t{y} * kW + x) * 4],
                    &p.rgba[(size_t{y * p.height / kH} * p.width + x * p.width / kW) * 4], 4);
    return out;
  }();
  return frame;
}

// CPU time (user + system) a process has used so far, in ms.
double processCpuMs(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = std::fopen(path, "r");
  if (!f) return 0;
  char buf[1024];
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  // Fields after the command name (which ends at the last ')'): state is field 3, utime 14.
  const char* p = std::strrchr(buf, ')');
  if (!p) return 0;
  unsigned long utime = 0, stime = 0;
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) !=
      2)
    return 0;
  return (utime + stime) * 1000.0 / sysconf(_SC_CLK_TCK);
}

// Restricts this process (and the children it starts) to its first `cores` allowed CPUs.
bool useCores(int cores) {
  cpu_set_t all, want;
  CPU_ZERO(&want);
  if (sched_getaffinity(0, sizeof all, &all) != 0) return false;
  int taken = 0;
  for (int c = 0; c < CPU_SETSIZE && taken < cores; ++c)
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &want);
      ++taken;
    }
  return taken == cores && sched_setaffinity(0, sizeof want, &want) == 0;
}

struct Affinity {
  explicit Affinity(int cores) {
    sched_getaffinity(0, sizeof saved, &saved);
    ok = useCores(cores);
  }
  ~Affinity() { sched_setaffinity(0, sizeof saved, &saved); }
  cpu_set_t saved;
  bool ok;
};

void BM_Inference(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  std::string error;
  auto model =
      vision::PersonModel::load(kModels + "/selfie_segmentation_landscape.tflite", error, threads);
  if (!model) {
    state.SkipWithError(error.c_str());
    return;
  }
  const auto& rgba = frameRgba();
  std::vector<uint8_t> bgra(rgba.size());
  mask::permuteRgbaToBgra(rgba.data(), bgra.data(), rgba.size() / 4);
  vision::fillModelInput({bgra.data(), kW, kH, kW * 4}, model->input(), model->inputWidth(),
                         model->inputHeight());
  for (auto _ : state) {
    model->run();
    benchmark::DoNotOptimize(model->output()[0]);
  }
}
BENCHMARK(BM_Inference)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// Everything the helper does per frame except reading and writing the pipes.
void BM_PipelineWithoutPipes(benchmark::State& state) {
  vision::XnnpackVision vision(kModels);
  if (!vision.platformSupported()) {
    state.SkipWithError(vision.whyUnsupported().c_str());
    return;
  }
  const auto& rgba = frameRgba();
  std::vector<uint8_t> bgra(rgba.size());
  for (auto _ : state) {
    mask::permuteRgbaToBgra(rgba.data(), bgra.data(), rgba.size() / 4);
    const vision::FrameView f{bgra.data(), kW, kH, kW * 4};
    vision::Plane8 p;
    std::string error;
    vision.segmentPerson(f, p, error);
    auto person = mask::scaledPlanar8(p, kW, kH);
    vision::PlaneF s;
    std::vector<uint8_t> subject;
    const bool have = vision.segmentForeground(f, s);
    if (have) subject = mask::scaledFloatToBytes(s, kW, kH);
    auto out = mask::combine(person, have ? &subject : nullptr, kW, kH);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_PipelineWithoutPipes)->Unit(benchmark::kMillisecond);

// The shipped program as the host runs it: frames written into its stdin by one thread,
// replies read from its stdout; time per frame over batches, on `cores` CPUs.
void BM_WholeHelper(benchmark::State& state) {
  Affinity affinity(static_cast<int>(state.range(0)));
  if (!affinity.ok) {
    state.SkipWithError("not enough CPUs");
    return;
  }
  int in[2], out[2];
  if (pipe(in) || pipe(out)) {
    state.SkipWithError("pipe");
    return;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    const std::string path = std::string(TIRALO_BIN_DIR) + "/tiralo-person-mask";
    execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  std::vector<uint8_t> frame;
  const uint32_t header[4] = {mask::MAGIC, 0, kW, kH};
  frame.resize(16);
  std::memcpy(frame.data(), header, 16);
  const auto& rgba = frameRgba();
  frame.insert(frame.end(), rgba.begin(), rgba.end());
  const size_t replyBytes = 16 + size_t{kW} * kH;
  std::vector<uint8_t> reply(replyBytes);
  constexpr int kBatch = 20;
  bool failed = false;
  auto batch = [&](int frames) {
    std::thread writer([&] {
      for (int i = 0; i < frames; ++i) {
        size_t done = 0;
        while (done < frame.size()) {
          const ssize_t n = write(in[1], frame.data() + done, frame.size() - done);
          if (n <= 0) return;
          done += static_cast<size_t>(n);
        }
      }
    });
    for (int i = 0; i < frames && !failed; ++i) {
      size_t got = 0;
      while (got < replyBytes) {
        const ssize_t n = read(out[0], reply.data() + got, replyBytes - got);
        if (n <= 0) {
          failed = true;
          break;
        }
        got += static_cast<size_t>(n);
      }
    }
    writer.join();
  };
  batch(5);  // warm-up: first-touch of the helper's buffers
  const double cpu0 = processCpuMs(pid);
  int64_t frames = 0;
  for (auto _ : state) {
    frames += kBatch;
    const auto t0 = std::chrono::steady_clock::now();
    batch(kBatch);
    const auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count() / kBatch);
  }
  // The helper's own CPU time per frame: what a busy machine cannot inflate.
  state.counters["helper_cpu_ms"] = frames ? (processCpuMs(pid) - cpu0) / frames : 0;
  close(in[1]);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (failed || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    state.SkipWithError("the helper failed");
}
BENCHMARK(BM_WholeHelper)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond);

// The network's heaviest layer (the first convolution: 3x3, stride 2, 3 -> 16 channels over
// 256 x 144, about 4 million multiply-adds) as plain loops, with the model's own weights.
void BM_ReferenceHeaviestLayer(benchmark::State& state) {
  std::vector<uint8_t> file;
  {
    FILE* f = std::fopen((kModels + "/selfie_segmentation_landscape.tflite").c_str(), "rb");
    if (!f) {
      state.SkipWithError("model missing");
      return;
    }
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) file.insert(file.end(), buf, buf + n);
    std::fclose(f);
  }
  vision::tflite::Model m;
  std::string error;
  if (!vision::tflite::parseModel(file, m, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  // Weights and bias come through DEQUANTIZE ops from fp16 buffers.
  auto fp16 = [&](const std::vector<int32_t>& shape) {
    for (const auto& op : m.operators) {
      if (op.builtin != vision::tflite::kDequantize) continue;
      const auto& t = m.tensors[op.inputs[0]];
      if (t.shape != shape) continue;
      const auto& b = m.buffers[t.buffer];
      std::vector<float> v(b.size / 2);
      for (size_t i = 0; i < v.size(); ++i) {
        uint16_t h;
        std::memcpy(&h, b.data + 2 * i, 2);
        v[i] = vision::halfToFloat(h);
      }
      return v;
    }
    return std::vector<float>();
  };
  const auto w = fp16({16, 3, 3, 3});
  const auto bias = fp16({16});
  const int IH = 144, IW = 256, OH = 72, OW = 128, C = 3, O = 16;
  std::vector<float> input(IH * IW * C), output(OH * OW * O);
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i % 251) / 251.0f;
  for (auto _ : state) {
    for (int oy = 0; oy < OH; ++oy)
      for (int ox = 0; ox < OW; ++ox)
        for (int o = 0; o < O; ++o) {
          float acc = bias[o];
          for (int ky = 0; ky < 3; ++ky) {
            const int iy = oy * 2 + ky;  // SAME padding at stride 2: none above, one below
            if (iy >= IH) continue;
            for (int kx = 0; kx < 3; ++kx) {
              const int ix = ox * 2 + kx;
              if (ix >= IW) continue;
              for (int c = 0; c < C; ++c)
                acc += input[(iy * IW + ix) * C + c] * w[((o * 3 + ky) * 3 + kx) * C + c];
            }
          }
          output[(oy * OW + ox) * O + o] = std::max(acc, 0.0f);
        }
    benchmark::DoNotOptimize(output.data());
  }
}
BENCHMARK(BM_ReferenceHeaviestLayer)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // As the helper's main does: frame-sized buffers reused from the heap.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
