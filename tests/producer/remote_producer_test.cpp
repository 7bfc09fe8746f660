// The producer's command loop run in-process on a pipe, under its own object name and TMPDIR,
// watched through a read-only mapping the way the device sees it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "producer/RemoteProducer.h"
#include "tests/producer/ProducerTestSupport.h"
#include "tests/producer/TlrpCommands.h"

using namespace tiralo;

// The same cases run again under ThreadSanitizer (main thread, heartbeat thread and the
// watching test share the segment); the suite name keeps the two builds apart in ctest.
#if defined(__SANITIZE_THREAD__)
#define ProducerRun ProducerRunTsan
#endif

namespace {

using Clock = std::chrono::steady_clock;

using producertest::ShmExists;
using producertest::WaitFor;

std::string ReadAll(FILE* f) {
  std::string s;
  rewind(f);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

struct ProducerRun : ::testing::Test {
  std::string name = "/tiralo_ptest_" + std::to_string(getpid());
  char tmp[64] = "/tmp/tiralo-producer-test-XXXXXX";
  int wr = -1;
  FILE* err = nullptr;
  std::thread runner;
  int status = -1;
  TiraloTransport* view = nullptr;  // the device's view of the segment

  void SetUp() override {
    ASSERT_NE(mkdtemp(tmp), nullptr);
    setenv("TMPDIR", tmp, 1);
    shm_unlink(name.c_str());
    err = tmpfile();
    ASSERT_NE(err, nullptr);
    gPcmRealloc = realloc;
    signal(SIGPIPE, SIG_IGN);  // a run that ends early closes the pipe under the feeder
  }
  void TearDown() override {
    if (wr >= 0) close(wr);
    if (runner.joinable()) runner.join();
    TiraloTransport_Close(view, false);
    if (err) fclose(err);
    shm_unlink(name.c_str());
    std::string cmd = std::string("rm -rf '") + tmp + "'";
    (void)system(cmd.c_str());
    gPcmRealloc = realloc;
  }
  void Start() {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    wr = fds[1];
    const int rd = fds[0];
    runner = std::thread([this, rd] {
      status = producer_run(rd, err, name.c_str());
      close(rd);
    });
  }
  // Maps the object read-only once the producer has attached to it.
  TiraloSegment* Segment() {
    if (view == nullptr) {
      EXPECT_TRUE(WaitFor([&] {
        view = TiraloTransport_OpenPosixShm(name.c_str(), false, true);
        if (view != nullptr && TiraloSegment_ReadProducerGeneration(view->segment) != 0) {
          return true;
        }
        TiraloTransport_Close(view, false);
        view = nullptr;
        return false;
      }));
    }
    return view ? view->segment : nullptr;
  }
  void Send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = write(wr, bytes.data() + off, bytes.size() - off);
      ASSERT_GT(n, 0);
      off += size_t(n);
    }
  }
  // Closes the input and waits for the run to end; returns what it wrote as errors.
  std::string Finish() {
    if (wr >= 0) close(wr);
    wr = -1;
    runner.join();
    return ReadAll(err);
  }
  std::string Run(const std::string& input) {
    Start();
    std::thread feeder([&] { Send(input); });
    feeder.join();
    return Finish();
  }
  static uint64_t WritePosition(const TiraloSegment* s) {
    return std::atomic_ref<const uint64_t>(s->header.writePosition).load();
  }
};

}  // namespace

// Catches frames, voice flag or heartbeat not reaching the segment as the device reads it.
TEST_F(ProducerRun, WriteFramesPublishesAudioVoiceAndHeartbeat) {
  Start();
  TiraloSegment* seg = Segment();
  ASSERT_NE(seg, nullptr);
  EXPECT_EQ(TiraloSegment_ReadProducerPid(seg), getpid());
  Send(tlrp::WriteFrames(tlrp::Ramp(300, 1.0f), 1));
  // The voice flag is published just after the write position: wait for both.
  ASSERT_TRUE(WaitFor([&] {
    return WritePosition(seg) == 300 &&
           std::atomic_ref<const uint32_t>(seg->header.voiceActive).load() == 1u;
  }));
  EXPECT_EQ(seg->blocks[0].samples[0], 1.0f);
  EXPECT_EQ(seg->blocks[2].samples[2 * 43 + 1], -300.0f);
  EXPECT_EQ(seg->blocks[2].frameCount, 44u);
  const uint64_t now = TiraloClock_NowMs();
  EXPECT_LE(TiraloSegment_ReadHeartbeatMs(seg), now);
  EXPECT_GT(TiraloSegment_ReadHeartbeatMs(seg) + 1000, now);

  // Voice flag clear: the samples are replaced by silence.
  Send(tlrp::WriteFrames(tlrp::Ramp(100, 5.0f), 0));
  ASSERT_TRUE(WaitFor([&] { return WritePosition(seg) == 400; }));
  EXPECT_EQ(seg->header.voiceActive, 0u);
  for (int i = 2 * 44; i < 256; ++i) EXPECT_EQ(seg->blocks[2].samples[i], 0.0f);

  // frameCount 0: only the voice flag and heartbeat change.
  Send(tlrp::WriteFrames({}, 1));
  ASSERT_TRUE(WaitFor([&] { return seg->header.voiceActive == 1u; }));
  EXPECT_EQ(WritePosition(seg), 400u);
  EXPECT_EQ(Finish(), "");
  EXPECT_EQ(status, 0);
}

// Catches a heartbeat that only moves on writes: the device would go silent during pauses.
TEST_F(ProducerRun, HeartbeatThreadKeepsTheSegmentFreshWhileIdle) {
  Start();
  TiraloSegment* seg = Segment();
  ASSERT_NE(seg, nullptr);
  Send(tlrp::SetVoiceActive(1));
  ASSERT_TRUE(WaitFor([&] { return seg->header.voiceActive == 1u; }));
  const uint64_t first = TiraloSegment_ReadHeartbeatMs(seg);
  int changes = 0;
  uint64_t last = first;
  for (int i = 0; i < 40; ++i) {  // 400 ms, about 8 heartbeats
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const uint64_t hb = TiraloSegment_ReadHeartbeatMs(seg);
    if (hb != last) ++changes;
    last = hb;
  }
  EXPECT_GE(changes, 3);
  EXPECT_LE(changes, 20);
  EXPECT_TRUE(TiraloConsumer_IsVoiceActive(nullptr, seg, TiraloClock_NowMs()));
  Send(tlrp::SetVoiceActive(0));
  ASSERT_TRUE(WaitFor([&] { return seg->header.voiceActive == 0u; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_EQ(seg->header.voiceActive, 0u);  // the heartbeat thread keeps the new flag
  EXPECT_EQ(Finish(), "");
}

// Catches a run that leaves audio, voice or the name behind when its input ends.
TEST_F(ProducerRun, EndOfInputWithdrawsAudioAndRemovesTheName) {
  Start();
  TiraloSegment* seg = Segment();
  ASSERT_NE(seg, nullptr);
  Send(tlrp::WriteFrames(tlrp::Ramp(5000, 1.0f), 1));
  ASSERT_TRUE(WaitFor([&] { return WritePosition(seg) == 5000; }));
  EXPECT_EQ(Finish(), "");
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(ShmExists(name));
  EXPECT_EQ(seg->header.voiceActive, 0u);
  for (const TiraloSegmentBlock& b : seg->blocks) {
    EXPECT_EQ(b.frameCount, 0u);
    EXPECT_EQ(b.sequence % 2, 0u);
    for (float f : b.samples) ASSERT_EQ(f, 0.0f);
  }
}

// Catches STOP reading on, or leaving the voice flag set.
TEST_F(ProducerRun, StopEndsTheRunWithoutReadingFurther) {
  Start();
  TiraloSegment* seg = Segment();
  ASSERT_NE(seg, nullptr);
  Send(tlrp::WriteFrames(tlrp::Ramp(100, 1.0f), 1) + tlrp::Stop() + "garbage after stop");
  runner.join();  // input still open: STOP alone must end the run
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadAll(err), "");
  EXPECT_EQ(seg->header.voiceActive, 0u);
  EXPECT_EQ(seg->blocks[0].frameCount, 0u);
  EXPECT_FALSE(ShmExists(name));
}

// Catches unknown commands or extra payload bytes throwing the stream out of step.
TEST_F(ProducerRun, SkippedBytesKeepTheStreamInStep) {
  Start();
  TiraloSegment* seg = Segment();
  ASSERT_NE(seg, nullptr);
  // Extra bytes up to the cap beyond a command's own size are skipped, not refused.
  std::string input = tlrp::Unknown(7, 100) + tlrp::Unknown(0x99, 262144) + tlrp::Unknown(0, 0) +
                      tlrp::WriteFrames(tlrp::Ramp(10, 1.0f), 1, 8 + 80 + 6) + "ZZZZZZ" +
                      tlrp::Header(2, 9) + tlrp::Le32(1) + "12345" +
                      tlrp::Header(2, 4 + 262144) + tlrp::Le32(1) + std::string(262144, 'S') +
                      tlrp::WriteFrames(tlrp::Ramp(0, 0.0f), 1, 8 + 262144) +
                      std::string(262144, 'W') + tlrp::WriteFrames(tlrp::Ramp(20, 11.0f), 1);
  std::thread feeder([&] { Send(input); });
  ASSERT_TRUE(WaitFor([&] { return WritePosition(seg) == 30; }));
  feeder.join();
  EXPECT_EQ(seg->blocks[0].samples[2 * 10], 11.0f);
  EXPECT_EQ(seg->blocks[0].samples[2 * 29 + 1], -30.0f);
  EXPECT_EQ(Finish(), "");
  EXPECT_EQ(status, 0);
}

// Catches a wrong exit status or message for each malformed command.
TEST_F(ProducerRun, ProtocolErrorsEndTheRunWithStatus2AndTheirMessage) {
  struct Case {
    std::string input;
    std::string message;
  };
  const Case cases[] = {
      {tlrp::Header(1, 8, 0x50524C54), "Invalid command magic 0x50524C54"},
      {"XXXXYYYYZZZZ", "Invalid command magic 0x58585858"},
      {tlrp::Header(1, 7) + tlrp::Le32(0) + tlrp::Le32(1),
       "WRITE_FRAMES payload size 7 smaller than fixed header 8"},
      {tlrp::Header(1, 8 + 8 * 16385) + tlrp::Le32(16385) + tlrp::Le32(1),
       "WRITE_FRAMES frameCount 16385 exceeds capacity 16384"},
      {tlrp::Header(1, 8 + 8 * 2 - 1) + tlrp::Le32(2) + tlrp::Le32(1),
       "PCM size exceeds payload size"},
      {tlrp::Header(7, 262145),
       "Unknown command 0x00000007 payload size 262145 exceeds cap 262144"},
      {tlrp::SetVoiceActive(1) + tlrp::Header(0xDEADBEEF, 0xFFFFFFFF),
       "Unknown command 0xDEADBEEF payload size 4294967295 exceeds cap 262144"},
  };
  for (const Case& c : cases) {
    fclose(err);
    err = tmpfile();
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(Run(c.input), "[TiraloProducer] Error: " + c.message + "\n");
    EXPECT_EQ(status, 2) << c.message;
    EXPECT_FALSE(ShmExists(name)) << c.message;
  }
}

// Catches input ending in the middle of a command being treated as an error.
TEST_F(ProducerRun, InputEndingMidCommandIsANormalEnd) {
  const std::string full = tlrp::WriteFrames(tlrp::Ramp(4, 1.0f), 1);
  const std::string cases[] = {
      "",
      tlrp::Header(1, 40).substr(0, 7),
      full.substr(0, 12 + 5),
      full.substr(0, full.size() - 1),
      tlrp::SetVoiceActive(1).substr(0, 14),
      tlrp::Unknown(9, 5000).substr(0, 12 + 4500),
  };
  for (const std::string& input : cases) {
    fclose(err);
    err = tmpfile();
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(Run(input), "") << input.size();
    EXPECT_EQ(status, 0) << input.size();
  }
}

// Catches a failed PCM buffer allocation that crashes or passes for success.
TEST_F(ProducerRun, PcmBufferThatCannotGrowEndsWithStatus3) {
  gPcmRealloc = [](void* p, size_t n) -> void* { return n > 1024 ? nullptr : realloc(p, n); };
  EXPECT_EQ(Run(tlrp::WriteFrames(tlrp::Ramp(100, 1.0f), 1) +
                tlrp::WriteFrames(tlrp::Ramp(200, 1.0f), 1)),
            "[TiraloProducer] Error: Out of memory allocating PCM buffer\n");
  EXPECT_EQ(status, 3);
  EXPECT_FALSE(ShmExists(name));
}

// Catches a run that starts without the segment, or reports the failure wrongly.
TEST_F(ProducerRun, OpenFailureEndsWithStatus1AndTheObjectName) {
  const std::string lock = std::string(tmp) + "/tiralo-heal-_" + name.substr(1) + ".lock";
  const int fd = open(lock.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);  // another producer holds the heal lock throughout
  EXPECT_EQ(Run(""), "[TiraloProducer] Error: Failed to open transport at " + name + "\n");
  EXPECT_EQ(status, 1);
  EXPECT_FALSE(ShmExists(name));
  close(fd);
}
