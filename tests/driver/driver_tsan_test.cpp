// The driver's threads together under ThreadSanitizer: the IO thread reading lock-free while
// clients come and go, IO starts and stops, the discovery thread runs, segments are swapped
// and retired, and the device is re-initialised.
#include <sys/mman.h>

#include "DriverTestSupport.h"

namespace tiralo::drivertest {
namespace {

using namespace std::chrono;

// Catches data races between the IO path and every other path of the driver.
TEST(DriverTsan, IoAgainstClientsSwapsAndReinitialisation) {
  // The segment name the driver attaches to first; other names the second segment that the swaps
  // alternate with. gSegmentName points into name, so it is cleared at the end while name is still
  // alive.
  const std::string name = UniqueShmName("tsan");
  const std::string other = name + "b";
  gSegmentName = name.c_str();
  AudioServerPlugInDriverRef d = CreateDriver();
  ASSERT_NE(d, nullptr);
  ASSERT_EQ((*d)->Initialize(d, &kBareHost), 0);

  std::atomic<bool> stop{false};
  // Both segments are refilled every 500 µs, so whichever one is published holds fresh 0.5
  // samples.
  std::thread producer([&] {
    TestProducer a(name), b(other);
    while (!stop.load()) {
      a.WriteConstant(128, 0.5f, 0.5f);
      b.WriteConstant(128, 0.5f, 0.5f);
      std::this_thread::sleep_for(microseconds(500));
    }
  });
  // A read may see the producer's 0.5 or 0.0; any other sample counts as bad. reads shows that the
  // IO thread really ran.
  std::atomic<long> bad{0}, reads{0};
  std::thread io([&] {
    std::vector<float> buf(2 * 512);
    uint32_t client = 1;
    while (!stop.load()) {
      (*d)->DoIOOperation(d, 2, 3, client, kAudioServerPlugInIOOperationReadInput, 64 + client * 64,
                          nullptr, buf.data(), nullptr);
      // Clients 1, 2 and 3 read 128, 192 and 256 frames; two channels of 256 frames are 512
      // floats, within buf's 1024.
      for (uint32_t i = 0; i < 2 * (64 + client * 64); ++i)
        if (buf[i] != 0.5f && buf[i] != 0.0f) bad.fetch_add(1);
      Float64 sample;
      UInt64 host, seed;
      (*d)->GetZeroTimeStamp(d, 2, client, &sample, &host, &seed);
      // Cycles the client 1 → 2 → 3 → 1, so reads alternate between clients that are being added
      // and removed.
      client = client % 3 + 1;
      reads.fetch_add(1);
    }
  });

  auto until = steady_clock::now() + milliseconds(1500);
  // Each round adds the three clients, starts IO, changes the buffer size, maybe swaps or
  // re-initialises, then removes one client and stops IO, for about 1.5 s.
  for (int round = 0; steady_clock::now() < until; ++round) {
    for (UInt32 id = 1; id <= 3; ++id) {
      AudioServerPlugInClientInfo info{id, pid_t(id), 1, nullptr};
      (*d)->AddDeviceClient(d, 2, &info);
    }
    (*d)->StartIO(d, 2, 1);
    uint32_t size = 0, value = 0;
    AudioObjectPropertyAddress a{kAudioDevicePropertyDeviceIsRunning,
                                 kAudioObjectPropertyScopeGlobal, 0};
    (*d)->GetPropertyData(d, 2, 0, &a, 0, nullptr, 4, &size, &value);
    // Steps through 32, 64, … 4096 frames and then wraps around.
    uint32_t frames = 32u << (round % 8);
    AudioObjectPropertyAddress fsiz{kAudioDevicePropertyBufferFrameSize,
                                    kAudioObjectPropertyScopeGlobal, 0};
    (*d)->SetPropertyData(d, 2, 0, &fsiz, 0, nullptr, 4, &frames);
    // Every third round publishes a freshly opened segment: rounds 0, 6, 12 open other and rounds
    // 3, 9 open name. The publish is made while holding gAttachMutex.
    if (round % 3 == 0) {
      TiraloTransport* next =
          TiraloTransport_OpenPosixShm(round % 2 ? name.c_str() : other.c_str(), false, true);
      if (next != nullptr) {
        std::lock_guard<std::mutex> lock(gAttachMutex);
        TiraloDriver_PublishSegmentLocked(next, TiraloTransport_GetSegment(next));
      }
    }
    // Rounds 9, 19, 29 … re-initialise the device while the IO thread is reading.
    if (round % 10 == 9) (*d)->Initialize(d, &kBareHost);
    // Removes one client per round (1, 2, 3 in turn); the next round adds it again.
    AudioServerPlugInClientInfo info{UInt32(round % 3 + 1), 0, 1, nullptr};
    (*d)->RemoveDeviceClient(d, 2, &info);
    (*d)->StopIO(d, 2, 1);
    std::this_thread::sleep_for(milliseconds(2));
  }
  stop.store(true);
  io.join();
  producer.join();
  ReleaseAll(d);
  EXPECT_GT(reads.load(), 100);
  EXPECT_EQ(bad.load(), 0);
  // No reader may still be counted once every thread is joined and the driver released.
  EXPECT_EQ(gActiveReaders.load(), 0);
  shm_unlink(name.c_str());
  shm_unlink(other.c_str());
  gSegmentName = nullptr;
}

}  // namespace
}  // namespace tiralo::drivertest
