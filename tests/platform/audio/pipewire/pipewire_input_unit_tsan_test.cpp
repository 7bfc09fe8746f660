// The PipeWire input unit's hand-over between the caller and PipeWire's data thread
// (run flag, in-callback counter, the cycle's buffer), run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/audio/pipewire/PipeWireAudioSystem.h"
#include "tests/support/PwTestSupport.h"

namespace tiralo::audio {
namespace {

using namespace std::chrono_literals;

struct Probe {
  InputUnit* unit = nullptr;
  float block[2 * 8192];
  // Plain fields written by the data thread and read by the caller after stop(): the
  // unit's stop() must order them.
  uint64_t frames = 0;
  float lastSample = 0;
  std::atomic<uint32_t> callbacks{0};
  static void cb(void* ref, const RenderCycle& cycle, uint32_t n) {
    auto* p = static_cast<Probe*>(ref);
    uint32_t bytes = 0;
    if (n > 8192 || p->unit->render(cycle, n, p->block, sizeof(p->block), bytes) != 0) return;
    p->frames += n;
    p->lastSample = p->block[0];
    p->callbacks.fetch_add(1, std::memory_order_relaxed);
  }
};

// Catches a data race between the data thread's callback and the caller across
// start()/stop() (e.g. a stop() that does not wait for a callback in progress).
TEST(PipeWireInputUnitTsanTest, StartStopCyclesAreRaceFree) {
  testing::PwSession session;
  ASSERT_TRUE(session.ok()) << session.error();
  testing::ToneNode src({"tsan.src", "TSan", 2, {"0:440:0.5"}, {}});
  ASSERT_TRUE(src.ready());
  std::string error;
  auto sys = pipewire_audio_system_connect(error);
  ASSERT_TRUE(sys) << error;
  ObjectID dev = 0;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        std::vector<ObjectID> ids;
        sys->getDevices(ids);
        for (ObjectID id : ids) {
          std::string uid;
          if (sys->getDeviceUID(id, uid) == 0 && uid == "tsan.src") dev = id;
        }
        return dev != 0;
      },
      5s));
  std::unique_ptr<InputUnit> unit;
  ASSERT_EQ(sys->newInputUnit(unit), 0);
  auto probe = std::make_unique<Probe>();
  probe->unit = unit.get();
  ASSERT_EQ(unit->enableIO(Scope::Input, 1, true), 0);
  ASSERT_EQ(unit->setCurrentDevice(dev), 0);
  StreamFormat f;
  ASSERT_EQ(unit->getStreamFormat(Scope::Input, 1, f), 0);
  ASSERT_EQ(unit->setStreamFormat(Scope::Output, 1, f), 0);
  ASSERT_EQ(unit->setInputCallback(&Probe::cb, probe.get()), 0);
  ASSERT_EQ(unit->initialize(), 0);
  uint64_t total = 0;
  for (int round = 0; round < 6; ++round) {
    const uint32_t before = probe->callbacks.load();
    ASSERT_EQ(unit->start(), 0);
    ASSERT_TRUE(testing::wait_until([&] { return probe->callbacks.load() >= before + 2; }, 5s));
    ASSERT_EQ(unit->stop(), 0);
    // Read and reset the plain fields the callback wrote: safe only after stop().
    total += probe->frames;
    probe->frames = 0;
    EXPECT_LE(std::abs(probe->lastSample), 0.51f);
  }
  EXPECT_GT(total, 0u);
  EXPECT_EQ(unit->uninitialize(), 0);
}

}  // namespace
}  // namespace tiralo::audio
