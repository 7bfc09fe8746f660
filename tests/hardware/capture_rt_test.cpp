// The capture path's real-time promise, checked directly: the input callback and the enqueue
// it makes allocate nothing, for blocks of every legal size (also those split into packets).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "hardware/HardwareInput.h"
#include "packet/HardwareOutput.h"

namespace {
// Counts operator new calls made on the thread that armed the counter.
thread_local bool tCounting = false;
std::atomic<long> gAllocations{0};
}  // namespace

// The replacement pair is malloc/free throughout; GCC cannot see that once it inlines them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  if (tCounting) gAllocations.fetch_add(1);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The nothrow form too: the product uses it, and a sanitizer runtime's own would pair with
// the free() below as a mismatch (and go uncounted).
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (tCounting) gAllocations.fetch_add(1);
  return std::malloc(n ? n : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace tiralo {
namespace {

// Renders a ramp; allocates nothing itself, so any allocation is the callback's.
class RampUnit : public audio::InputUnit {
 public:
  audio::Status enableIO(audio::Scope, uint32_t, bool) override { return 0; }
  audio::Status setCurrentDevice(audio::ObjectID) override { return 0; }
  audio::Status setMaximumFramesPerSlice(uint32_t) override { return 0; }
  audio::Status getStreamFormat(audio::Scope, uint32_t, audio::StreamFormat&) override { return 0; }
  audio::Status setStreamFormat(audio::Scope, uint32_t, const audio::StreamFormat&) override {
    return 0;
  }
  audio::Status setInputCallback(audio::InputCallback, void*) override { return 0; }
  audio::Status initialize() override { return 0; }
  audio::Status uninitialize() override { return 0; }
  audio::Status start() override { return 0; }
  audio::Status stop() override { return 0; }
  audio::Status render(const audio::RenderCycle&, uint32_t frames, float* data, uint32_t,
                       uint32_t& bytesRendered) override {
    for (uint32_t i = 0; i < frames * 2; ++i) data[i] = float(i);
    bytesRendered = frames * 2 * 4;
    return 0;
  }
};

// Catches an allocation sneaking into the input callback or the enqueue (a container, a
// string, a log line), for whole blocks and for blocks split into several packets.
TEST(CaptureRealTime, CallbackAndEnqueueAllocateNothing) {
  const int fd = open("/dev/null", O_WRONLY);
  ASSERT_GE(fd, 0);
  tiralo_hardware_output_set_fd(fd);
  ASSERT_EQ(tiralo_hardware_output_start(2, 1024), 0);
  RampUnit unit;
  std::vector<float> samples(size_t(kHardwareMaxFramesPerSlice) * 2);
  CaptureBufferList list{};
  CaptureContext ctx{};
  ctx.unit = &unit;
  ctx.channels = 2;
  ctx.sampleRate = 48000;
  ctx.samples = samples.data();
  ctx.bufferList = &list;
  ctx.framesPerSlice = 4096;
  ctx.packetFrames = 1024;
  audio::RenderCycle cycle{};
  tCounting = true;
  for (int i = 0; i < 2000; ++i) {
    for (uint32_t frames : {64u, 1024u, 3000u, 4096u, 5000u})
      InputRenderCallback(&ctx, cycle, frames);
  }
  tCounting = false;
  tiralo_hardware_output_stop();
  tiralo_hardware_output_set_fd(1);
  close(fd);
  EXPECT_EQ(gAllocations.load(), 0);
  EXPECT_EQ(ctx.renderSuccesses.load(), 2000u * 4);
  EXPECT_EQ(ctx.rejectedBlocks.load(), 2000u);
}

}  // namespace
}  // namespace tiralo
