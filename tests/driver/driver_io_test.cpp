// The client table, the IO operations and the device clock, driven through the function
// table with an in-process producer on a private object.
#include "DriverTestSupport.h"

namespace tiralo::drivertest {
namespace {

using DriverClients = DriverFixture;

// Catches a client table that rejects valid clients, accepts ID 0 or a null info, or
// overflows its 256 slots.
TEST_F(DriverClients, TableHoldsExactly256Clients) {
  EXPECT_EQ((*d_)->AddDeviceClient(d_, 2, nullptr), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(AddClient(0), kAudioHardwareIllegalOperationError);
  EXPECT_EQ((*d_)->RemoveDeviceClient(d_, 2, nullptr), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(RemoveClient(0), kAudioHardwareIllegalOperationError);
  for (UInt32 id = 1; id <= 256; ++id) ASSERT_EQ(AddClient(id, pid_t(1000 + id)), 0) << id;
  EXPECT_EQ(AddClient(257), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(AddClient(77), 0);       // re-adding a known client needs no free slot
  EXPECT_EQ(RemoveClient(9999), 0);  // unknown: not an error
  EXPECT_EQ(RemoveClient(5), 0);
  EXPECT_EQ(AddClient(257, 4242), 0);  // the freed slot is reused
  int found = 0;
  for (const TiraloClientSlot& s : gClientSlots) {
    if (s.clientID.load() == 257) {
      ++found;
      EXPECT_EQ(s.processID, 4242);
    }
    EXPECT_NE(s.clientID.load(), 5u);
  }
  EXPECT_EQ(found, 1);
}

// Catches a second AddDeviceClient of the same ID taking a second slot or keeping the old
// reading position (the client would resume mid-stream instead of re-priming).
TEST_F(DriverClients, AddingTheSameClientTwiceKeepsOneSlotAndResetsIt) {
  TestProducer producer(name_);
  ASSERT_TRUE(producer.ok());
  producer.WriteConstant(4000, 0.25f, -0.25f);
  ASSERT_TRUE(WaitAttached(1000));
  ASSERT_EQ(AddClient(9, 1), 0);
  std::vector<float> out;
  ASSERT_EQ(Read(9, 480, out), 0);
  EXPECT_TRUE(AllEqual(out, 0.25f, -0.25f));
  TiraloClientSlot* slot = nullptr;
  for (TiraloClientSlot& s : gClientSlots)
    if (s.clientID.load() == 9) slot = &s;
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->consumer.primed, 1);
  EXPECT_EQ(slot->consumer.readPosition, 4000u - 1440u + 480u);

  ASSERT_EQ(AddClient(9, 2), 0);
  int count = 0;
  for (const TiraloClientSlot& s : gClientSlots) count += s.clientID.load() == 9;
  EXPECT_EQ(count, 1);
  EXPECT_EQ(slot->processID, 2);
  EXPECT_EQ(slot->consumer.primed, 0);
  EXPECT_EQ(slot->consumer.readPosition, 0u);
}

// Catches a re-add that resets a consumer while a read may still be using it: with a read
// in progress the slot is left as it was.
TEST_F(DriverClients, ReAddWhileAReadIsInProgressLeavesTheSlot) {
  ASSERT_EQ(AddClient(3, 1), 0);
  TiraloClientSlot* slot = nullptr;
  for (TiraloClientSlot& s : gClientSlots)
    if (s.clientID.load() == 3) slot = &s;
  ASSERT_NE(slot, nullptr);
  slot->consumer.readPosition = 777;
  slot->consumer.primed = 1;
  gActiveReaders.fetch_add(1);  // a read that never ends
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(AddClient(3, 2), 0);
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(slot->clientID.load(), 3u);
  EXPECT_EQ(slot->consumer.readPosition, 777u);
  EXPECT_EQ(slot->processID, 1);
  EXPECT_EQ(AddClient(4, 1), kAudioHardwareIllegalOperationError);  // new slot: refused
  gActiveReaders.fetch_sub(1);
  EXPECT_GE(waited, std::chrono::milliseconds(200));  // it did wait for the reader
  EXPECT_EQ(AddClient(4, 1), 0);
}

using DriverIO = DriverFixture;

// Catches reads for unknown, removed or ID-0 clients that leak audio or leave the buffer
// unwritten.
TEST_F(DriverIO, ClientsNotInTheTableHearSilence) {
  TestProducer producer(name_);
  ASSERT_TRUE(producer.ok());
  producer.WriteConstant(4000, 0.5f, 0.5f);
  ASSERT_TRUE(WaitAttached(1000));
  ASSERT_EQ(AddClient(1), 0);
  std::vector<float> out;
  ASSERT_EQ(Read(1, 256, out), 0);
  EXPECT_TRUE(AllEqual(out, 0.5f, 0.5f));
  for (UInt32 id : {UInt32(0), UInt32(2)}) {
    ASSERT_EQ(Read(id, 256, out), 0);
    EXPECT_TRUE(AllEqual(out, 0.0f, 0.0f)) << id;
  }
  ASSERT_EQ(RemoveClient(1), 0);
  ASSERT_EQ(Read(1, 256, out), 0);
  EXPECT_TRUE(AllEqual(out, 0.0f, 0.0f));
}

// Catches a device that is absent, not running or noisy when no producer ever started.
TEST_F(DriverIO, WithoutAProducerTheDeviceRunsAndRecordsSilence) {
  ASSERT_EQ(AddClient(1), 0);
  ASSERT_EQ((*d_)->StartIO(d_, 2, 1), 0);
  uint32_t running = 0, size = 0;
  AudioObjectPropertyAddress a{kAudioDevicePropertyDeviceIsRunning, kAudioObjectPropertyScopeGlobal,
                               0};
  ASSERT_EQ((*d_)->GetPropertyData(d_, 2, 0, &a, 0, nullptr, 4, &size, &running), 0);
  EXPECT_EQ(running, 1u);
  EXPECT_EQ(gSharedSegment.load(), nullptr);
  std::vector<float> out;
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(Read(1, 512, out), 0);
    EXPECT_TRUE(AllEqual(out, 0.0f, 0.0f));
  }
  EXPECT_EQ((*d_)->StopIO(d_, 2, 1), 0);
}

// Catches IO operations other than reading input that touch the buffer, and reads that
// ignore the secondary buffer.
TEST_F(DriverIO, OnlyReadInputTouchesTheBuffer) {
  ASSERT_EQ(AddClient(1), 0);
  const uint32_t ops[] = {
      kAudioServerPlugInIOOperationThread,        kAudioServerPlugInIOOperationCycle,
      kAudioServerPlugInIOOperationConvertInput,  kAudioServerPlugInIOOperationProcessInput,
      kAudioServerPlugInIOOperationProcessOutput, kAudioServerPlugInIOOperationMixOutput,
      kAudioServerPlugInIOOperationWriteMix};
  std::vector<float> buf(512, 3.0f);
  for (uint32_t op : ops) {
    EXPECT_EQ((*d_)->DoIOOperation(d_, 2, 3, 1, op, 256, nullptr, buf.data(), nullptr), 0);
    EXPECT_TRUE(AllEqual(buf, 3.0f, 3.0f)) << fourcc_text(op);
    Boolean willDo = true, inPlace = false;
    EXPECT_EQ((*d_)->WillDoIOOperation(d_, 2, 1, op, &willDo, &inPlace), 0);
    EXPECT_FALSE(willDo) << fourcc_text(op);
    EXPECT_TRUE(inPlace);
  }
  Boolean willDo = false, inPlace = false;
  EXPECT_EQ(
      (*d_)->WillDoIOOperation(d_, 2, 1, kAudioServerPlugInIOOperationReadInput, &willDo, &inPlace),
      0);
  EXPECT_TRUE(willDo);
  EXPECT_TRUE(inPlace);
  EXPECT_EQ((*d_)->WillDoIOOperation(d_, 2, 1, 0, nullptr, &inPlace),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ((*d_)->WillDoIOOperation(d_, 2, 1, 0, &willDo, nullptr),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ((*d_)->BeginIOOperation(d_, 2, 1, 0, 256, nullptr), 0);
  EXPECT_EQ((*d_)->EndIOOperation(d_, 2, 1, 0, 256, nullptr), 0);

  // Secondary buffer when the main one is absent; nothing at all is not a fault.
  EXPECT_EQ((*d_)->DoIOOperation(d_, 2, 3, 1, kAudioServerPlugInIOOperationReadInput, 256, nullptr,
                                 nullptr, buf.data()),
            0);
  EXPECT_TRUE(AllEqual(buf, 0.0f, 0.0f));
  EXPECT_EQ((*d_)->DoIOOperation(d_, 2, 3, 1, kAudioServerPlugInIOOperationReadInput, 256, nullptr,
                                 nullptr, nullptr),
            0);
  EXPECT_EQ(gActiveReaders.load(), 0);
}

// Catches clients sharing one reading position: two clients at different buffer sizes each
// receive the whole stream, in order, without gaps or repeats.
TEST_F(DriverIO, TwoClientsWithDifferentBufferSizesReadIndependently) {
  TestProducer producer(name_);
  ASSERT_TRUE(producer.ok());
  ASSERT_TRUE(WaitAttached(1000));
  ASSERT_EQ(AddClient(1), 0);
  ASSERT_EQ(AddClient(2), 0);
  // A ramp: frame n carries n in both channels, so order and continuity can be checked.
  uint64_t written = 0;
  // Write through a producer handle of our own so the ramp values are exact.
  TiraloProducer ramp{};
  ASSERT_TRUE(TiraloProducer_Attach(&ramp, producer.segment(), producer.generation() + 1,
                                    int32_t(getpid())));
  std::vector<float> pcm;
  auto writeRamp = [&](uint32_t frames) {
    pcm.resize(frames * 2);
    for (uint32_t i = 0; i < frames; ++i) pcm[2 * i] = pcm[2 * i + 1] = float(written + i);
    TiraloProducer_WriteFrames(&ramp, pcm.data(), frames, true, TiraloClock_NowMs());
    written += frames;
  };
  writeRamp(2000);
  std::vector<float> a, b;
  std::vector<float> seenA, seenB;
  for (int cycle = 0; cycle < 40; ++cycle) {
    writeRamp(480);
    ASSERT_EQ(Read(1, 480, a), 0);
    seenA.insert(seenA.end(), a.begin(), a.end());
    ASSERT_EQ(Read(2, 160, b), 0);
    seenB.insert(seenB.end(), b.begin(), b.end());
    ASSERT_EQ(Read(2, 160, b), 0);
    seenB.insert(seenB.end(), b.begin(), b.end());
    ASSERT_EQ(Read(2, 160, b), 0);
    seenB.insert(seenB.end(), b.begin(), b.end());
  }
  auto checkRamp = [](const std::vector<float>& seen, float first) {
    for (size_t i = 0; i < seen.size() / 2; ++i) {
      ASSERT_EQ(seen[2 * i], first + float(i)) << "frame " << i;
      ASSERT_EQ(seen[2 * i + 1], first + float(i)) << "frame " << i;
    }
  };
  // Each primed 1,440 frames behind the writer when it first read.
  checkRamp(seenA, float(2480 - 1440));
  checkRamp(seenB, float(2480 - 1440));
}

// Catches an IO path that keeps playing a stale producer's audio: the ring still holds
// seconds of it, but a heartbeat older than 500 ms means silence.
TEST_F(DriverIO, AStoppedProducerFallsSilentWithin500Ms) {
  TestProducer producer(name_);
  ASSERT_TRUE(producer.ok());
  ASSERT_TRUE(WaitAttached(1000));
  ASSERT_EQ(AddClient(1), 0);
  producer.WriteConstant(12000, 0.5f, 0.5f);
  std::vector<float> out;
  ASSERT_EQ(Read(1, 4000, out), 0);  // primes 8,192 frames behind: 2.5 s of 16-frame reads
  EXPECT_TRUE(AllEqual(out, 0.5f, 0.5f));
  auto last = std::chrono::steady_clock::now();
  producer.Abandon();
  bool silent = false;
  int audible = 0;
  while (std::chrono::steady_clock::now() - last < std::chrono::milliseconds(1500)) {
    ASSERT_EQ(Read(1, 16, out), 0);
    if (AllEqual(out, 0.0f, 0.0f)) {
      silent = true;
      break;
    }
    EXPECT_TRUE(AllEqual(out, 0.5f, 0.5f));
    ++audible;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto took = std::chrono::steady_clock::now() - last;
  EXPECT_TRUE(silent);
  EXPECT_GT(audible, 10);                           // it was not silence for another reason
  EXPECT_GE(took, std::chrono::milliseconds(450));  // not before the heartbeat went stale
  EXPECT_LE(took, std::chrono::milliseconds(700));
}

// ---- Clock ---------------------------------------------------------------------------------

// Catches arithmetic errors in the zero time stamp: grid, truncation and timebase scaling.
TEST(DriverClock, ZeroTimeStampIsOnA4096FrameGridFromHostTimeZero) {
  struct Row {
    uint64_t ticks;
    Timebase tb;
    double sample;
    uint64_t host;
  };
  const Row rows[] = {
      {1000000000ull, {1, 1}, 45056.0, 938666666ull},       // 1 s: 11 periods
      {0, {1, 1}, 0.0, 0},                                  // anchored at 0
      {85333333ull, {1, 1}, 0.0, 0},                        // just before the first period
      {85333334ull, {1, 1}, 4096.0, 85333333ull},           // the first period
      {24000000000ull, {1, 1}, 1150976.0, 23978666666ull},  // 24 s
      {24000000ull, {125, 3}, 45056.0, 22527999ull},        // 1 s in ticks of 41.67 ns
      {41666667ull, {125, 3}, 81920.0, 40959999ull},        // 1.74 s in those ticks
      {1000000000ull, {1, 0}, 45056.0, 938666666ull},       // zero denominator: 1/1
  };
  for (const Row& r : rows) {
    Float64 sample = -1;
    UInt64 host = 1;
    TiraloDriver_ZeroTimeStampAt(r.ticks, r.tb, &sample, &host);
    EXPECT_EQ(sample, r.sample) << r.ticks;
    EXPECT_EQ(host, r.host) << r.ticks;
  }
}

// Catches GetZeroTimeStamp writing through null pointers or drifting off the grid.
TEST_F(DriverIO, GetZeroTimeStampChecksPointersAndAdvances) {
  Float64 s1, s2;
  UInt64 h1, h2, seed;
  EXPECT_EQ((*d_)->GetZeroTimeStamp(d_, 2, 0, nullptr, &h1, &seed),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ((*d_)->GetZeroTimeStamp(d_, 2, 0, &s1, nullptr, &seed),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ((*d_)->GetZeroTimeStamp(d_, 2, 0, &s1, &h1, nullptr),
            kAudioHardwareIllegalOperationError);
  ASSERT_EQ((*d_)->GetZeroTimeStamp(d_, 2, 0, &s1, &h1, &seed), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ((*d_)->GetZeroTimeStamp(d_, 2, 0, &s2, &h2, &seed), 0);
  EXPECT_EQ(std::fmod(s1, 4096.0), 0.0);
  EXPECT_EQ(std::fmod(s2, 4096.0), 0.0);
  // 200 ms is 9,600 frames: two or three periods later.
  EXPECT_GE(s2 - s1, 4096.0);
  EXPECT_LE(s2 - s1, 3 * 4096.0);
  EXPECT_LE(h1, host_ticks());
  EXPECT_NEAR(double(h2 - h1), (s2 - s1) / 48000.0 * 1e9, 1.0);
}

}  // namespace
}  // namespace tiralo::drivertest
