// The PipeWire input unit's real-time promise, checked directly on a private session: once
// running, nothing on PipeWire's data thread allocates, neither the unit's process callback
// nor the render() it serves.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "platform/audio/pipewire/PipeWireAudioSystem.h"
#include "tests/platform/audio/pipewire/DeviceByUid.h"
#include "tests/support/PwTestSupport.h"

namespace {
// Allocations on the thread that runs the input callback, once armed.
thread_local bool tDataThread = false;
std::atomic<bool> gArmed{false};
std::atomic<long> gAllocations{0};
}  // namespace

// The replacement pair is malloc/free throughout; GCC cannot see that once it inlines them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  if (tDataThread && gArmed.load(std::memory_order_relaxed)) gAllocations.fetch_add(1);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The nothrow form too: the product uses it, and a sanitizer runtime's own would pair with
// the free() below as a mismatch (and go uncounted).
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (tDataThread && gArmed.load(std::memory_order_relaxed)) gAllocations.fetch_add(1);
  return std::malloc(n ? n : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace tiralo::audio {
namespace {

using namespace std::chrono_literals;

struct Probe {
  InputUnit* unit = nullptr;
  float block[2 * 8192];
  std::atomic<uint32_t> callbacks{0};
  std::atomic<uint32_t> failures{0};
  static void cb(void* ref, const RenderCycle& cycle, uint32_t n) {
    tDataThread = true;
    auto* p = static_cast<Probe*>(ref);
    uint32_t bytes = 0;
    if (n > 8192 || p->unit->render(cycle, n, p->block, sizeof(p->block), bytes) != 0)
      p->failures.fetch_add(1, std::memory_order_relaxed);
    p->callbacks.fetch_add(1, std::memory_order_relaxed);
  }
};

// Catches an allocation on the data thread in the unit's process callback or render() (a
// container, a string, a log line), over a second of cycles after the start.
TEST(PipeWireInputUnitRealTime, ProcessCallbackAllocatesNothing) {
  testing::PwSession session;
  ASSERT_TRUE(session.ok()) << session.error();
  testing::ToneNode src({"rt.src", "RT", 2, {"0:440:0.5"}, {}});
  ASSERT_TRUE(src.ready());
  std::string error;
  auto sys = pipewire_audio_system_connect(error);
  ASSERT_TRUE(sys) << error;
  const ObjectID dev = testing::wait_for_device_uid(*sys, "rt.src", 5s);
  ASSERT_NE(dev, 0u);
  std::unique_ptr<InputUnit> unit;
  ASSERT_EQ(sys->newInputUnit(unit), 0);
  auto probe = std::make_unique<Probe>();
  probe->unit = unit.get();
  ASSERT_EQ(unit->enableIO(Scope::Input, 1, true), 0);
  ASSERT_EQ(unit->setCurrentDevice(dev), 0);
  ASSERT_EQ(unit->setMaximumFramesPerSlice(8192), 0);
  ASSERT_EQ(unit->setInputCallback(&Probe::cb, probe.get()), 0);
  ASSERT_EQ(unit->initialize(), 0);
  ASSERT_EQ(unit->start(), 0);
  // Set-up cycles (format, buffers) may allocate on that thread; steady state must not.
  ASSERT_TRUE(testing::wait_until([&] { return probe->callbacks.load() >= 10; }, 5s));
  gArmed = true;
  const uint32_t armedAt = probe->callbacks.load();
  ASSERT_TRUE(testing::wait_until([&] { return probe->callbacks.load() >= armedAt + 45; }, 8s));
  gArmed = false;
  EXPECT_EQ(unit->stop(), 0);
  EXPECT_EQ(unit->uninitialize(), 0);
  EXPECT_EQ(gAllocations.load(), 0);
  EXPECT_EQ(probe->failures.load(), 0u);
}

}  // namespace
}  // namespace tiralo::audio
