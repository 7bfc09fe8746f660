// The screen capture's per-frame pixel work at 1920 x 1080: our BT.709 conversion beside
// libyuv's BT.601 one (same job, SIMD) and a plain copy of the 8 MB picture (the memory limit).
#include <benchmark/benchmark.h>
#include <libyuv/convert_from_argb.h>

#include <cstring>
#include <vector>

#include "platform/capture/x11/Nv12Converter.h"

namespace {

constexpr int kW = 1920, kH = 1080;

std::vector<uint8_t> picture() {
  std::vector<uint8_t> p(size_t(kW) * kH * 4);
  for (size_t i = 0; i < p.size(); ++i) p[i] = uint8_t(i * 2654435761u >> 13);
  return p;
}

void Bt709Ours(benchmark::State& st) {
  const auto src = picture();
  // NV12 keeps a full-size luma plane and one interleaved U/V plane at half height, each row kW
  // bytes: 1920 * 1080 / 2 = 1,036,800 bytes.
  std::vector<uint8_t> y(size_t(kW) * kH), uv(size_t(kW) * kH / 2);
  for (auto _ : st) {
    // Each source row is kW * 4 = 7680 bytes, four bytes per pixel.
    tiralo::screencap::bgrxToNv12Bt709(src.data(), kW * 4, kW, kH, y.data(), kW, uv.data(), kW);
    benchmark::DoNotOptimize(y.data());
  }
}
BENCHMARK(Bt709Ours)->Unit(benchmark::kMillisecond);

void Bt601Libyuv(benchmark::State& st) {
  const auto src = picture();
  std::vector<uint8_t> y(size_t(kW) * kH), uv(size_t(kW) * kH / 2);
  for (auto _ : st) {
    // Same source and destination layout as the conversion above, so the two timings compare like
    // for like.
    libyuv::ARGBToNV12(src.data(), kW * 4, y.data(), kW, uv.data(), kW, kW, kH);
    benchmark::DoNotOptimize(y.data());
  }
}
BENCHMARK(Bt601Libyuv)->Unit(benchmark::kMillisecond);

void ConverterScaled1280(benchmark::State& st) {
  const auto src = picture();
  // Built for 1280 x 720, then handed the 1920 x 1080 source on every iteration.
  tiralo::screencap::Nv12Converter c(1280, 720);
  for (auto _ : st) {
    c.convert(src.data(), kW * 4, kW, kH);
    benchmark::DoNotOptimize(c.luma());
  }
}
BENCHMARK(ConverterScaled1280)->Unit(benchmark::kMillisecond);

void CopyPicture(benchmark::State& st) {
  const auto src = picture();
  std::vector<uint8_t> dst(src.size());
  for (auto _ : st) {
    // Moves 1920 * 1080 * 4 = 8,294,400 bytes with no pixel arithmetic.
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
  }
}
BENCHMARK(CopyPicture)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
