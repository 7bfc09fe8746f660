// The capture stream's output: paces samples (frames closer together than 85 % of the frame
// interval are dropped), drops a sample that finds a write in progress, and writes each accepted
// frame as one "SVF2" header plus the two planes with one gathered write.
#pragma once
#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/capture/ScreenCapture.h"

namespace tiralo::screen {

constexpr uint32_t kFrameMagic = 0x32465653;  // "SVF2"
constexpr size_t kFrameHeaderSize = 32;

// The header's fields in order, each written as unsigned 32-bit little-endian.
struct FrameHeader {
  uint32_t magic = kFrameMagic;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t lumaStride = 0;
  uint32_t chromaStride = 0;
  uint32_t payloadLength = 0;
  uint32_t timestampMs = 0;
  uint32_t lumaLength = 0;
};
void encodeFrameHeader(const FrameHeader& h, uint8_t out[kFrameHeaderSize]);

// What became of one sample (for tests; the stream does not look at it).
enum class SampleOutcome {
  written,
  notScreen,
  invalid,
  tooEarly,
  noImage,
  writeBusy,
  badPlanes,
  abandoned,
};

class CaptureStreamHandler : public screencap::FrameSink {
 public:
  using WritevFn = ssize_t (*)(int, const struct iovec*, int);
  using ClockFn = std::function<double()>;
  // Ends the process; never returns in the program (tests may throw or record).
  using ExitFn = std::function<void(int status)>;

  CaptureStreamHandler(int64_t fps, ClockFn clock, ExitFn exitProcess, int fd = 1,
                       WritevFn writevFn = ::writev);

  void onSample(const screencap::ScreenSample& sample) override;
  void onStreamStopped(const std::string& description) override;

  // The sample handling itself, with its outcome.
  SampleOutcome handle(const screencap::ScreenSample& sample);

  int64_t targetFps() const { return targetFps_; }
  double minInterval() const { return minInterval_; }
  double lastEmittedTime() const { return lastEmittedTime_.load(std::memory_order_relaxed); }

 private:
  bool writeAll(iovec* iov, int count);

  std::atomic_flag writeLock_ = ATOMIC_FLAG_INIT;
  int64_t targetFps_;
  // Written by the sample thread; atomic so that a stream delivering from more than one thread
  // stays well defined (the pace is then approximate, the frames still whole).
  std::atomic<double> lastEmittedTime_{0};
  double minInterval_;
  ClockFn clock_;
  ExitFn exit_;
  int fd_;
  WritevFn writev_;
};

}  // namespace tiralo::screen
