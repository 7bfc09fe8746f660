// The bridge between the device and the voice segment: following producers, swapping to a
// recreated object, never unmapping under a reader, and surviving hostile segments.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "DriverTestSupport.h"

namespace tiralo::drivertest {
namespace {

using namespace std::chrono;

bool IsMapped(const void* p) {
  void* page = reinterpret_cast<void*>(uintptr_t(p) & ~uintptr_t(sysconf(_SC_PAGESIZE) - 1));
  return msync(page, 1, MS_ASYNC) == 0 || errno != ENOMEM;
}

using DriverBridge = DriverFixture;

// Catches a device that stays on the old object until it goes stale after a clean producer
// restart (the new session's first 0.4 s were lost): once the name refers to another object
// the next pass hands over, even while the old heartbeat is fresh.
TEST_F(DriverBridge, HandsOverAtOnceWhenTheNameRefersToAnotherObject) {
  auto a = std::make_unique<TestProducer>(name_);
  ASSERT_TRUE(a->ok());
  ASSERT_TRUE(WaitAttached(1000));
  TiraloDriver_StopDiscovery();  // passes happen only when the test makes them
  ASSERT_EQ(AddClient(1), 0);
  std::vector<float> out;
  for (int i = 0; i < 10; ++i) {
    a->WriteConstant(480, 0.25f, 0.25f);
    ASSERT_EQ(Read(1, 480, out), 0);
  }
  ASSERT_TRUE(AllEqual(out, 0.25f, 0.25f));
  TiraloTransport* first = gActiveTransport;
  const TiraloSegment* firstSegment = gSharedSegment.load();
  const uint64_t lastHeartbeat = TiraloSegment_ReadHeartbeatMs(firstSegment);

  a->Close();  // the orderly end removes the name; the next producer makes a new object
  TestProducer b(name_);
  ASSERT_TRUE(b.ok());
  ASSERT_NE(b.segment(), firstSegment);
  TiraloDriver_TryAttachBridgeAt(lastHeartbeat + 1);  // the old heartbeat is still fresh
  EXPECT_NE(gSharedSegment.load(), nullptr);
  EXPECT_NE(gActiveTransport, first);
  EXPECT_FALSE(IsMapped(firstSegment));  // the old mapping was released
  b.WriteConstant(1440, 0.75f, 0.75f);
  ASSERT_EQ(Read(1, 480, out), 0);
  EXPECT_TRUE(AllEqual(out, 0.75f, 0.75f));
  TiraloTransport* second = gActiveTransport;
  TiraloDriver_TryAttachBridgeAt(lastHeartbeat + 2);  // same object: nothing changes
  EXPECT_EQ(gActiveTransport, second);
}

// Catches a mapping kept after its object shrank (the next read would die of SIGBUS): the
// next pass drops it.
TEST_F(DriverBridge, AMappedObjectThatShrinksIsDroppedAtTheNextPass) {
  TestProducer a(name_);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(WaitAttached(1000));
  TiraloDriver_StopDiscovery();
  a.Abandon();  // its own mapping must not meet the shrunk object either
  const int fd = shm_open(name_.c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  close(fd);
  const TiraloSegment* old = gSharedSegment.load();
  TiraloDriver_TryAttachBridgeAt(TiraloClock_NowMs());
  EXPECT_EQ(gSharedSegment.load(), nullptr);
  EXPECT_FALSE(IsMapped(old));
  std::vector<float> out;
  ASSERT_EQ(AddClient(1), 0);
  ASSERT_EQ(Read(1, 480, out), 0);
  EXPECT_TRUE(AllEqual(out, 0.0f, 0.0f));
}

// Catches a device that maps an object another local user made under the name: that user
// could play anything into the device or shrink the object under the audio server.
TEST_F(DriverBridge, AnObjectOfAnotherUserIsNeverMapped) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the object to another user";
  TestProducer a(name_);
  ASSERT_TRUE(a.ok());
  a.WriteConstant(4000, 0.25f, 0.25f);
  TiraloDriver_StopDiscovery();
  TiraloDriver_DetachBridge();
  const int fd = shm_open(name_.c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fchown(fd, 65534, 65534), 0);
  close(fd);
  TiraloDriver_TryAttachBridgeAt(TiraloClock_NowMs());
  EXPECT_EQ(gSharedSegment.load(), nullptr);
}

// Catches a swap (or silence) when a new producer session reuses the same object: the
// consumer must follow the new generation by itself.
TEST_F(DriverBridge, ANewSessionOnTheSameObjectIsFollowedWithoutASwap) {
  auto a = std::make_unique<TestProducer>(name_);
  ASSERT_TRUE(a->ok());
  ASSERT_TRUE(WaitAttached(1000));
  ASSERT_EQ(AddClient(1), 0);
  std::vector<float> out;
  for (int i = 0; i < 5; ++i) {
    a->WriteConstant(480, 0.25f, 0.25f);
    ASSERT_EQ(Read(1, 480, out), 0);
  }
  TiraloTransport* attached = gActiveTransport;
  a->Abandon();  // the name and object stay: the next producer reuses them
  TestProducer b(name_);
  ASSERT_TRUE(b.ok());
  bool heard = false;
  for (int i = 0; i < 20 && !heard; ++i) {
    b.WriteConstant(480, -0.5f, 0.5f);
    ASSERT_EQ(Read(1, 480, out), 0);
    heard = AllEqual(out, -0.5f, 0.5f);
  }
  EXPECT_TRUE(heard);
  EXPECT_EQ(gActiveTransport, attached);
}

// Catches a device that drops or swaps its mapping when the producer merely stops: with no
// replacement it keeps the object and plays silence.
TEST_F(DriverBridge, AStaleProducerWithoutReplacementKeepsTheMapping) {
  auto a = std::make_unique<TestProducer>(name_);
  ASSERT_TRUE(a->ok());
  ASSERT_TRUE(WaitAttached(1000));
  ASSERT_EQ(AddClient(1), 0);
  TiraloDriver_StopDiscovery();
  a->WriteConstant(4000, 0.25f, 0.25f);
  TiraloTransport* attached = gActiveTransport;
  const uint64_t hb = TiraloSegment_ReadHeartbeatMs(gSharedSegment.load());
  a->Abandon();
  TiraloDriver_TryAttachBridgeAt(hb + 501);   // stale: revalidated
  TiraloDriver_TryAttachBridgeAt(hb + 1100);  // and again
  EXPECT_EQ(gActiveTransport, attached);
  // What the IO thread reads from it at that clock reading: silence.
  TiraloConsumer reader{};
  std::vector<float> out(2 * 480, 1.0f);
  TiraloConsumer_ReadFrames(&reader, gSharedSegment.load(), out.data(), 480, hb + 1100);
  EXPECT_TRUE(AllEqual(out, 0.0f, 0.0f));
}

// ---- Publishing and retiring -----------------------------------------------------------------

// Publishing by hand: the discovery thread would follow the name back to the fixture's
// object on its next pass, so it is stopped once the device has attached.
class DriverRetire : public DriverFixture {
 protected:
  bool AttachedWithoutDiscovery() {
    if (!WaitAttached(1000)) return false;
    TiraloDriver_StopDiscovery();
    return true;
  }
  TiraloTransport* OpenReadOnly(const std::string& name) {
    return TiraloTransport_OpenPosixShm(name.c_str(), false, true);
  }
};

// Catches a mapping released while a read is still inside it: the swap waits for the
// reader and only then unmaps.
TEST_F(DriverRetire, AMappingIsReleasedOnlyAfterReadersDrain) {
  TestProducer a(name_), b(name_ + "b");
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  ASSERT_TRUE(AttachedWithoutDiscovery());
  const TiraloSegment* old = gSharedSegment.load();
  TiraloTransport* next = OpenReadOnly(name_ + "b");
  ASSERT_NE(next, nullptr);

  gActiveReaders.fetch_add(1);  // a read in progress in the old mapping
  std::thread reader([&] {
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_TRUE(IsMapped(old));  // still mapped while the read lasts
    gActiveReaders.fetch_sub(1);
  });
  auto t0 = steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(gAttachMutex);
    TiraloDriver_PublishSegmentLocked(next, TiraloTransport_GetSegment(next));
  }
  auto waited = steady_clock::now() - t0;
  reader.join();
  EXPECT_GE(waited, milliseconds(90));
  EXPECT_LT(waited, milliseconds(250));
  EXPECT_EQ(gSharedSegment.load(), TiraloTransport_GetSegment(next));
  EXPECT_FALSE(IsMapped(old));
  shm_unlink((name_ + "b").c_str());
}

// Catches a retire that unmaps anyway when readers never drain: the old mapping must stay.
TEST_F(DriverRetire, AMappingWhoseReadersNeverDrainIsKept) {
  TestProducer a(name_), b(name_ + "b");
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  ASSERT_TRUE(AttachedWithoutDiscovery());
  TiraloTransport* oldTransport = gActiveTransport;
  const TiraloSegment* old = gSharedSegment.load();
  TiraloTransport* next = OpenReadOnly(name_ + "b");
  ASSERT_NE(next, nullptr);
  gActiveReaders.fetch_add(1);
  auto t0 = steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(gAttachMutex);
    TiraloDriver_PublishSegmentLocked(next, TiraloTransport_GetSegment(next));
  }
  auto waited = steady_clock::now() - t0;
  gActiveReaders.fetch_sub(1);
  EXPECT_GE(waited, milliseconds(240));  // 250 checks 1 ms apart
  EXPECT_TRUE(IsMapped(old));
  TiraloTransport_Close(oldTransport, false);  // the test's own cleanup of the kept mapping
  shm_unlink((name_ + "b").c_str());
}

// Catches any window in which the IO thread can read a mapping being unmapped: reads run
// flat out while segments are swapped in and retired over and over.
TEST_F(DriverRetire, ReadsNeverMeetAnUnmappedSegmentDuringSwaps) {
  TestProducer a(name_), b(name_ + "b");
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  a.WriteConstant(8000, 0.5f, 0.5f);
  b.WriteConstant(8000, 0.5f, 0.5f);
  ASSERT_TRUE(AttachedWithoutDiscovery());
  ASSERT_EQ(AddClient(1), 0);
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0}, bad{0};
  std::thread io([&] {
    std::vector<float> buf(2 * 256);
    while (!stop.load()) {
      (*gDriverRef)
          ->DoIOOperation(gDriverRef, 2, 3, 1, kAudioServerPlugInIOOperationReadInput, 256, nullptr,
                          buf.data(), nullptr);
      for (float f : buf)
        if (f != 0.5f && f != 0.0f) bad.fetch_add(1);
      reads.fetch_add(1);
    }
  });
  for (int i = 0; i < 200; ++i) {
    TiraloTransport* next = OpenReadOnly(i % 2 ? name_ : name_ + "b");
    ASSERT_NE(next, nullptr);
    std::lock_guard<std::mutex> lock(gAttachMutex);
    TiraloDriver_PublishSegmentLocked(next, TiraloTransport_GetSegment(next));
  }
  stop.store(true);
  io.join();
  EXPECT_GT(reads.load(), 200);
  EXPECT_EQ(bad.load(), 0);
  shm_unlink((name_ + "b").c_str());
}

// ---- Hostile segments ---------------------------------------------------------------------------

// An object under the name that nobody formatted: the test maps it read-write itself.
class HostileObject {
 public:
  explicit HostileObject(const std::string& name) : name_(name) {
    shm_unlink(name.c_str());
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0604);
    if (fd < 0) return;
    if (ftruncate(fd, kTiraloSegmentBytes) == 0)
      mem_ = static_cast<uint8_t*>(
          mmap(nullptr, kTiraloSegmentBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    close(fd);
    if (mem_ == MAP_FAILED) mem_ = nullptr;
  }
  ~HostileObject() {
    if (mem_ != nullptr) munmap(mem_, kTiraloSegmentBytes);
    shm_unlink(name_.c_str());
  }
  uint8_t* bytes() { return mem_; }
  TiraloSegment* segment() { return reinterpret_cast<TiraloSegment*>(mem_); }
  // Stores through atomics, as the reader loads: a hostile writer still cannot tear words.
  template <class T>
  void Put(size_t offset, T value) {
    std::atomic_ref<T>(*reinterpret_cast<T*>(mem_ + offset))
        .store(value, std::memory_order_relaxed);
  }
  void Fill(std::mt19937_64& rng) {
    for (size_t i = 0; i + 8 <= kTiraloSegmentBytes; i += 8) Put<uint64_t>(i, rng());
  }
  // Valid geometry with a live producer header over whatever the blocks hold.
  void ValidHeader(uint64_t generation, uint64_t writePosition) {
    Put<uint32_t>(0, kTiraloSegmentMagic);
    Put<uint32_t>(4, 1);
    Put<uint32_t>(8, 128);
    Put<uint32_t>(12, kTiraloSegmentBytes);
    Put<uint32_t>(16, 48000);
    Put<uint16_t>(20, 2);
    Put<uint16_t>(22, 128);
    Put<uint32_t>(24, 128);
    Put<uint32_t>(28, 16384);
    Put<uint64_t>(32, generation);
    Put<uint64_t>(40, writePosition);
    Put<uint64_t>(48, TiraloClock_NowMs());
    Put<uint32_t>(56, 1);
  }

 private:
  std::string name_;
  uint8_t* mem_ = nullptr;
};

using DriverHostile = DriverFixture;

// Catches attaching to (and reading from) an object of random bytes.
TEST_F(DriverHostile, ARandomObjectIsNeverAttached) {
  HostileObject h(name_);
  ASSERT_NE(h.bytes(), nullptr);
  std::mt19937_64 rng(1);
  h.Fill(rng);
  ASSERT_EQ(AddClient(1), 0);
  ASSERT_EQ((*d_)->StartIO(d_, 2, 1), 0);
  std::vector<float> out;
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(Read(1, 512, out), 0);
    EXPECT_TRUE(AllEqual(out, 0.0f, 0.0f));
    std::this_thread::sleep_for(milliseconds(25));
  }
  EXPECT_EQ(gSharedSegment.load(), nullptr);
}

// Catches crashes and non-finite output when the header is valid but every block holds
// random bytes (garbage sequences, generations, counts and NaN-laden samples).
TEST_F(DriverHostile, RandomBlocksBehindAValidHeaderGiveOnlyFiniteSamples) {
  HostileObject h(name_);
  ASSERT_NE(h.bytes(), nullptr);
  std::mt19937_64 rng(2);
  for (int round = 0; round < 50; ++round) {
    h.Fill(rng);
    h.ValidHeader(rng() | 1, rng() % 100000);
    if (round == 0) {
      ASSERT_TRUE(WaitAttached(1000));
    }
    ASSERT_EQ(AddClient(1), 0);  // re-prime
    std::vector<float> out;
    for (uint32_t frames : {1u, 64u, 480u, 4096u}) {
      ASSERT_EQ(Read(1, frames, out), 0);
      ASSERT_TRUE(AllFinite(out)) << round;
      ASSERT_FALSE(AllEqual(out, 12345.0f, 12345.0f));
    }
  }
}

// Catches crashes, non-finite output or hangs while a hostile writer keeps rewriting the
// segment under the reader: plausible blocks full of NaN and infinity, torn sequences,
// wild positions and bursts of random bytes, some breaking the geometry.
TEST_F(DriverHostile, AHostileWriterNeverCrashesTheReaderNorLeaksNonFiniteSamples) {
  HostileObject h(name_);
  ASSERT_NE(h.bytes(), nullptr);
  std::mt19937_64 seed(3);
  h.Fill(seed);
  const uint64_t gen = 77;
  h.ValidHeader(gen, 0);
  ASSERT_TRUE(WaitAttached(1000));
  ASSERT_EQ(AddClient(1), 0);
  ASSERT_EQ(AddClient(2), 0);

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::mt19937_64 rng(4);
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::denorm_min(),
                              3.0e38f,
                              0.5f};
    uint64_t w = 0;
    while (!stop.load()) {
      // A plausible write of one block, samples mixed with specials.
      const uint64_t b = (w / 128) % 128;
      const size_t base = 128 + b * 1088;
      h.Put<uint64_t>(base, (rng() % 4 == 0) ? rng() : (w / 128) * 2);
      h.Put<uint64_t>(base + 8, rng() % 8 == 0 ? rng() : gen);
      h.Put<uint64_t>(base + 16, rng() % 8 == 0 ? rng() : (w / 128) * 128);
      h.Put<uint32_t>(base + 32, uint32_t(rng() % 8 == 0 ? rng() : 128));
      for (int i = 0; i < 256; ++i) h.Put<float>(base + 64 + 4 * i, specials[rng() % 6]);
      w += 128;
      switch (rng() % 16) {
        case 0:
          h.Put<uint64_t>(40, rng());  // wild write position
          break;
        case 1:
          h.Put<uint32_t>(0, uint32_t(rng()));  // broken geometry for a while
          break;
        case 2:
          for (int i = 0; i < 64; ++i)
            h.Put<uint64_t>((rng() % (kTiraloSegmentBytes / 8)) * 8, rng());
          break;
        case 3:
          h.Put<uint64_t>(32, rng());  // another generation
          break;
        default:
          h.ValidHeader(gen, w);
      }
    }
  });

  std::vector<float> out;
  long delivered = 0;
  const uint32_t sizes[] = {1, 17, 128, 480, 4096};
  auto until = steady_clock::now() + milliseconds(1500);
  int cycles = 0;
  while (steady_clock::now() < until) {
    for (UInt32 client : {UInt32(1), UInt32(2)}) {
      ASSERT_EQ(Read(client, sizes[(cycles + client) % 5], out), 0);
      for (float f : out) {
        ASSERT_TRUE(std::isfinite(f));
        ASSERT_NE(f, 12345.0f);
        delivered += f != 0.0f;
      }
    }
    ++cycles;
  }
  stop.store(true);
  writer.join();
  EXPECT_GT(cycles, 100);
  EXPECT_GT(delivered, 0);  // the reader did pass plausible data through, not only silence
}

}  // namespace
}  // namespace tiralo::drivertest
