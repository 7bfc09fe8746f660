// The PipeWire backend's thread hand-overs under ThreadSanitizer: the input unit between
// the caller and PipeWire's data thread, and the device tables between callers and the
// notification thread.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/audio/pipewire/PipeWireAudioSystem.h"
#include "tests/platform/audio/pipewire/DeviceByUid.h"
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
  const ObjectID dev = testing::wait_for_device_uid(*sys, "tsan.src", 5s);
  ASSERT_NE(dev, 0u);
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

// A listener that calls back into the system, as ratectl's watch does on a device-list
// change: re-reads the list and re-registers per-device listeners.
struct Watcher {
  AudioSystem* sys = nullptr;
  std::vector<ObjectID> watched;  // notification thread only
  std::atomic<int> listChanges{0};
  static void onDevice(ObjectID, uint32_t, const PropertyAddress*, void*) {}
  static void onSystem(ObjectID, uint32_t, const PropertyAddress*, void* data) {
    auto* w = static_cast<Watcher*>(data);
    const PropertyAddress rate{prop::kNominalSampleRate, Scope::Global, 0};
    for (ObjectID id : w->watched) w->sys->removePropertyListener(id, rate, onDevice, w);
    w->watched.clear();
    std::vector<ObjectID> ids;
    if (w->sys->getDevices(ids) == 0)
      for (ObjectID id : ids)
        if (w->sys->addPropertyListener(id, rate, onDevice, w) == 0) w->watched.push_back(id);
    w->listChanges.fetch_add(1);
  }
};

// Catches races between callers reading the device tables and the notification thread
// updating them (and running listeners that call back in) while nodes come and go.
TEST(PipeWireBackendTsanTest, TablesAndListenersUnderNodeChurn) {
  testing::PwSession session;
  ASSERT_TRUE(session.ok()) << session.error();
  std::string error;
  auto sys = pipewire_audio_system_connect(error);
  ASSERT_TRUE(sys) << error;
  Watcher w;
  w.sys = sys.get();
  const PropertyAddress devices{prop::kDevices, Scope::Global, 0};
  ASSERT_EQ(sys->addPropertyListener(kSystemObject, devices, &Watcher::onSystem, &w), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!stop) {
      std::vector<ObjectID> ids;
      if (sys->getDevices(ids) != 0) continue;
      for (ObjectID id : ids) {
        std::string name;
        double rate;
        std::vector<uint32_t> streams;
        // A node may go between the list and the reads; only the races matter here.
        (void)sys->getDeviceName(id, name);
        (void)sys->getNominalSampleRate(id, rate);
        (void)sys->getStreamConfiguration(id, Scope::Input, streams);
      }
      reads.fetch_add(1);
    }
  });
  for (int round = 0; round < 4; ++round) {
    testing::ToneNode a({"churn.a", "A", 2, {}, {}});
    testing::ToneNode b({"churn.b", "B", 4, {}, {"--sink"}});
    ASSERT_TRUE(a.ready() && b.ready());
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(testing::wait_until([&] { return w.listChanges.load() >= 8; }, 5s));
  stop = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(sys->removePropertyListener(kSystemObject, devices, &Watcher::onSystem, &w), 0);
  // Everything is gone again.
  std::vector<ObjectID> ids;
  EXPECT_TRUE(testing::wait_until([&] { return sys->getDevices(ids) == 0 && ids.empty(); }, 3s));
}

}  // namespace
}  // namespace tiralo::audio
