// tiralo-remote-producer run as the host application runs it: a child process fed on standard
// input, watched through its exit status, its standard error and, read-only like the device,
// the voice segment under its real name. These tests share that machine-wide name, so they
// never run beside each other (ctest resource lock "voice_shm", plus a lock file for test runs
// from other build trees).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/producer/ProducerTestSupport.h"
#include "tests/producer/TlrpCommands.h"
#include "tests/support/ChildProcess.h"
#include "voice/VoiceTransport.h"

using namespace tiralo;

namespace {

using Clock = std::chrono::steady_clock;
const std::string kName = "/tiralo_remote_voice_v1";
const std::string kProgram = std::string(TIRALO_BIN_DIR) + "/tiralo-remote-producer";

using producertest::WaitFor;

bool ShmExists() { return producertest::ShmExists(kName); }

template <class T>
T Atomic(const T& field) {
  return std::atomic_ref<T>(const_cast<T&>(field)).load();
}

// The producer started as the host application starts it (default signal dispositions),
// under its own TMPDIR, with commands on standard input.
struct Child {
  tiralo::testing::ChildProcess proc;
  pid_t pid = -1;
  int in = -1;
  int waitStatus = 0;
  std::string stdoutText, stderrText;

  void Start(const std::string& tmpdir, const std::vector<std::string>& args = {}) {
    tiralo::testing::ChildProcess::Options o;
    o.env = {"TMPDIR=" + tmpdir};
    o.stdinPipe = true;
    ASSERT_TRUE(proc.start(kProgram, args, o));
    pid = proc.pid();
    in = proc.stdinFd();
  }
  void Send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = write(in, bytes.data() + off, bytes.size() - off);
      ASSERT_GT(n, 0);
      off += size_t(n);
    }
  }
  void CloseInput() {
    proc.closeStdin();
    in = -1;
  }
  // Whether the producer ends by itself within the time; it keeps running otherwise.
  bool EndsWithin(double seconds = 5.0) {
    if (!WaitFor([&] { return proc.reap(); }, seconds)) return false;
    Collect(proc.waitExit());
    return true;
  }
  // Waits for the exit (killing the child after the timeout) and collects its output.
  bool Wait(double seconds = 10.0) {
    const auto e = proc.waitExit(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double>(seconds)));
    CloseInput();
    Collect(e);
    return e.exited;
  }
  int ExitCode() const { return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1; }

 private:
  void Collect(const tiralo::testing::ChildProcess::Exit& e) {
    waitStatus = e.status;
    const std::vector<uint8_t> out = proc.stdoutBytes();
    stdoutText.assign(out.begin(), out.end());
    stderrText = proc.stderrText();
  }
};

struct ProducerProgram : ::testing::Test {
  char tmp[64] = "/tmp/tiralo-producer-prog-XXXXXX";
  int guard = -1;
  TiraloTransport* view = nullptr;

  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    // Test runs from other build trees use the same machine-wide name.
    guard =
        open("/tmp/tiralo-test-voice_shm.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    ASSERT_GE(guard, 0);
    ASSERT_TRUE(WaitFor([&] { return flock(guard, LOCK_EX | LOCK_NB) == 0; }, 120.0));
    ASSERT_NE(mkdtemp(tmp), nullptr);
    shm_unlink(kName.c_str());
  }
  void TearDown() override {
    TiraloTransport_Close(view, false);
    shm_unlink(kName.c_str());
    std::string cmd = std::string("rm -rf '") + tmp + "'";
    (void)system(cmd.c_str());
    if (guard >= 0) close(guard);
  }
  // The device's view, once the given producer process has attached.
  TiraloSegment* SegmentOf(pid_t pid) {
    EXPECT_TRUE(WaitFor([&] {
      TiraloTransport_Close(view, false);
      view = TiraloTransport_OpenPosixShm(nullptr, false, true);
      return view != nullptr && TiraloSegment_ReadProducerPid(view->segment) == pid &&
             TiraloSegment_ReadProducerGeneration(view->segment) != 0;
    }));
    return view ? view->segment : nullptr;
  }
};

}  // namespace

// Catches a producer that writes anything, fails, or leaves its object behind on empty input.
TEST_F(ProducerProgram, EmptyInputExits0SilentlyAndRemovesTheName) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--help", "extra"}}) {
    Child c;
    c.Start(tmp, args);
    c.CloseInput();
    ASSERT_TRUE(c.Wait());
    EXPECT_EQ(c.ExitCode(), 0);
    EXPECT_EQ(c.stdoutText, "");
    EXPECT_EQ(c.stderrText, "");
    EXPECT_FALSE(ShmExists());
  }
}

// Catches audio that never reaches a reader of the real object, or a mode that lets other
// local users read the voice.
TEST_F(ProducerProgram, WrittenAudioReachesTheDeviceAndIsWithdrawnAtExit) {
  Child c;
  c.Start(tmp);
  TiraloSegment* seg = SegmentOf(c.pid);
  ASSERT_NE(seg, nullptr);
  struct stat st;
  ASSERT_EQ(fstat(view->fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // on Linux only the user's own audio server reads it
  EXPECT_EQ(uint64_t(st.st_size), 139392u);
  const std::vector<float> ramp = tlrp::Ramp(2000, 1.0f);
  c.Send(tlrp::WriteFrames(ramp, 1));
  ASSERT_TRUE(WaitFor([&] { return Atomic(seg->header.writePosition) == 2000; }));
  TiraloConsumer consumer{};
  std::vector<float> out(2 * 480);
  TiraloConsumer_ReadFrames(&consumer, seg, out.data(), 480, TiraloClock_NowMs());
  EXPECT_EQ(memcmp(out.data(), &ramp[2 * (2000 - 1440)], out.size() * 4), 0);
  EXPECT_TRUE(TiraloConsumer_IsVoiceActive(&consumer, seg, TiraloClock_NowMs()));

  c.CloseInput();
  ASSERT_TRUE(c.Wait());
  EXPECT_EQ(c.ExitCode(), 0);
  EXPECT_EQ(c.stderrText, "");
  EXPECT_FALSE(ShmExists());
  EXPECT_EQ(Atomic(seg->header.voiceActive), 0u);
  for (const TiraloSegmentBlock& b : seg->blocks) {
    EXPECT_EQ(Atomic(b.frameCount), 0u);
    for (float f : b.samples) ASSERT_EQ(f, 0.0f);
  }
}

// Catches a wrong exit status or error line for each malformed command stream.
TEST_F(ProducerProgram, ProtocolErrorsExit2WithTheirErrorLine) {
  struct Case {
    std::string input;
    std::string line;
  };
  const Case cases[] = {
      {tlrp::Header(1, 8, 0x12345678), "Invalid command magic 0x12345678"},
      {tlrp::Header(1, 4) + tlrp::Le32(0) + tlrp::Le32(0),
       "WRITE_FRAMES payload size 4 smaller than fixed header 8"},
      {tlrp::Header(1, 8 + 8 * 16385) + tlrp::Le32(16385) + tlrp::Le32(1),
       "WRITE_FRAMES frameCount 16385 exceeds capacity 16384"},
      {tlrp::Header(1, 8) + tlrp::Le32(1) + tlrp::Le32(1), "PCM size exceeds payload size"},
      {tlrp::Unknown(7, 100) + tlrp::Header(7, 262145),
       "Unknown command 0x00000007 payload size 262145 exceeds cap 262144"},
      // A length far beyond the command would swallow every command after it.
      {tlrp::Header(1, 0xFFFFFFFFu) + tlrp::Le32(1) + tlrp::Le32(1) + std::string(8, '\0') +
           tlrp::Stop(),
       "WRITE_FRAMES payload size 4294967295 exceeds 16 bytes plus cap 262144"},
      {tlrp::Header(1, 16 + 262145) + tlrp::Le32(1) + tlrp::Le32(1),
       "WRITE_FRAMES payload size 262161 exceeds 16 bytes plus cap 262144"},
      {tlrp::Header(2, 0xFFFFFFFFu) + tlrp::Le32(1) + tlrp::Stop(),
       "SET_VOICE_ACTIVE payload size 4294967295 exceeds 4 bytes plus cap 262144"},
      {tlrp::Header(2, 4 + 262145) + tlrp::Le32(1),
       "SET_VOICE_ACTIVE payload size 262149 exceeds 4 bytes plus cap 262144"},
  };
  for (const Case& k : cases) {
    Child c;
    c.Start(tmp);
    c.Send(k.input);
    ASSERT_TRUE(c.Wait());
    EXPECT_EQ(c.ExitCode(), 2) << k.line;
    EXPECT_EQ(c.stderrText, "[TiraloProducer] Error: " + k.line + "\n");
    EXPECT_EQ(c.stdoutText, "");
    EXPECT_FALSE(ShmExists()) << k.line;
  }
}

// Catches a stop signal that is lost while the producer sleeps in a read, or that kills it
// before it withdraws its audio and removes the name.
TEST_F(ProducerProgram, SigtermOrSigintWhileBlockedInReadEndsPromptlyWithStatus0) {
  for (int sig : {SIGTERM, SIGINT}) {
    Child c;
    c.Start(tmp);
    TiraloSegment* seg = SegmentOf(c.pid);
    ASSERT_NE(seg, nullptr);
    c.Send(tlrp::WriteFrames(tlrp::Ramp(256, 1.0f), 1));
    ASSERT_TRUE(WaitFor([&] { return Atomic(seg->header.writePosition) == 256; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // now blocked in read
    const auto t0 = Clock::now();
    kill(c.pid, sig);
    ASSERT_TRUE(c.Wait(5.0)) << sig;
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 2.0);
    ASSERT_TRUE(WIFEXITED(c.waitStatus)) << "ended by signal " << sig;
    EXPECT_EQ(c.ExitCode(), 0);
    EXPECT_EQ(c.stderrText, "");
    EXPECT_FALSE(ShmExists());
    EXPECT_EQ(Atomic(seg->header.voiceActive), 0u);
    EXPECT_EQ(Atomic(seg->blocks[0].frameCount), 0u);
  }
}

// Catches a burst of stop signals arriving at every point of a busy stream: the producer must
// always end through its shutdown, never hang or die by the signal.
TEST_F(ProducerProgram, SignalDuringABusyStreamStillEndsOrderly) {
  Child c;
  c.Start(tmp);
  ASSERT_NE(SegmentOf(c.pid), nullptr);
  std::thread feeder([&] {
    const std::string cmd = tlrp::WriteFrames(tlrp::Ramp(480, 1.0f), 1);
    for (int i = 0; i < 2000; ++i) {
      if (write(c.in, cmd.data(), cmd.size()) <= 0) break;  // EPIPE once it has gone
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  kill(c.pid, SIGTERM);
  const bool ended = c.EndsWithin();
  c.CloseInput();
  feeder.join();
  ASSERT_TRUE(ended);
  ASSERT_TRUE(WIFEXITED(c.waitStatus));
  EXPECT_EQ(WEXITSTATUS(c.waitStatus), 0);
  EXPECT_FALSE(ShmExists());
}

// Catches STOP being ignored (waiting for end of input) or leaving the voice flag set.
TEST_F(ProducerProgram, StopEndsTheRunWhileInputStaysOpen) {
  Child c;
  c.Start(tmp);
  TiraloSegment* seg = SegmentOf(c.pid);
  ASSERT_NE(seg, nullptr);
  c.Send(tlrp::SetVoiceActive(1) + tlrp::WriteFrames(tlrp::Ramp(300, 1.0f), 1) + tlrp::Stop());
  const bool ended = c.EndsWithin();
  ASSERT_TRUE(ended) << "STOP did not end the run";
  c.Wait();
  EXPECT_EQ(c.ExitCode(), 0);
  EXPECT_EQ(c.stderrText, "");
  EXPECT_EQ(Atomic(seg->header.voiceActive), 0u);
  EXPECT_EQ(Atomic(seg->header.writePosition), 300u);
  for (const TiraloSegmentBlock& b : seg->blocks) EXPECT_EQ(Atomic(b.frameCount), 0u);
  EXPECT_FALSE(ShmExists());
}

// Catches SIGPIPE left at its default, which would kill the producer on a closed reader.
TEST_F(ProducerProgram, SigpipeIsIgnoredAndStopSignalsAreHandled) {
  Child c;
  c.Start(tmp);
  ASSERT_NE(SegmentOf(c.pid), nullptr);
  std::ifstream status("/proc/" + std::to_string(c.pid) + "/status");
  std::string line;
  uint64_t ignored = 0, caught = 0;
  while (std::getline(status, line)) {
    if (line.rfind("SigIgn:", 0) == 0) ignored = std::stoull(line.substr(7), nullptr, 16);
    if (line.rfind("SigCgt:", 0) == 0) caught = std::stoull(line.substr(7), nullptr, 16);
  }
  EXPECT_NE(ignored & (1ull << (SIGPIPE - 1)), 0u);
  EXPECT_NE(caught & (1ull << (SIGTERM - 1)), 0u);
  EXPECT_NE(caught & (1ull << (SIGINT - 1)), 0u);
  c.CloseInput();
  ASSERT_TRUE(c.Wait());
  EXPECT_EQ(c.ExitCode(), 0);
}

// Catches a producer removing a name it did not create, or one a later producer now uses.
TEST_F(ProducerProgram, NameStaysWhenTheObjectWasReusedOrTakenOver) {
  // Left behind by a crashed run: reused, and its name kept at exit.
  TiraloTransport* left = TiraloTransport_OpenPosixShm(nullptr, true, false);
  ASSERT_NE(left, nullptr);
  TiraloTransport_Close(left, false);
  {
    Child c;
    c.Start(tmp);
    TiraloSegment* seg = SegmentOf(c.pid);
    ASSERT_NE(seg, nullptr);
    c.CloseInput();
    ASSERT_TRUE(c.Wait());
    EXPECT_EQ(c.ExitCode(), 0);
    EXPECT_TRUE(ShmExists());
  }
  shm_unlink(kName.c_str());

  // The creator ends after a second producer attached: the name is the second one's now.
  Child a, b;
  a.Start(tmp);
  ASSERT_NE(SegmentOf(a.pid), nullptr);
  b.Start(tmp);
  TiraloSegment* seg = SegmentOf(b.pid);
  ASSERT_NE(seg, nullptr);
  b.Send(tlrp::WriteFrames(tlrp::Ramp(10, 1.0f), 1));
  ASSERT_TRUE(WaitFor([&] { return Atomic(seg->header.writePosition) == 10; }));
  a.CloseInput();
  ASSERT_TRUE(a.Wait());
  EXPECT_EQ(a.ExitCode(), 1);  // superseded (see below)
  EXPECT_TRUE(ShmExists());
  EXPECT_EQ(TiraloSegment_ReadProducerPid(seg), b.pid);
  // The creator's shutdown left the second producer's audio alone.
  EXPECT_EQ(Atomic(seg->blocks[0].frameCount), 10u);
  EXPECT_EQ(Atomic(seg->header.writePosition), 10u);
  b.CloseInput();
  ASSERT_TRUE(b.Wait());
  EXPECT_EQ(b.ExitCode(), 0);
}

// Catches a producer that runs without the segment, or exits with the wrong status or line.
TEST_F(ProducerProgram, HealLockHeldElsewhereExits1WithTheObjectName) {
  const std::string lock = std::string(tmp) + "/tiralo-heal-_tiralo_remote_voice_v1.lock";
  const int fd = open(lock.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  Child c;
  const auto t0 = Clock::now();
  c.Start(tmp);
  ASSERT_TRUE(c.Wait(15.0));
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  EXPECT_EQ(c.ExitCode(), 1);
  EXPECT_EQ(c.stderrText,
            "[TiraloProducer] Error: Failed to open transport at /tiralo_remote_voice_v1\n");
  EXPECT_GT(took, 1.5);
  EXPECT_FALSE(ShmExists());
  close(fd);
}

// Catches a producer that another producer has taken over falling silent without a word and
// exiting 0: it must say so once and end with status 1, at once, not at its next command.
TEST_F(ProducerProgram, ASupersededProducerSaysSoOnceAndExits1) {
  Child a, b;
  a.Start(tmp);
  ASSERT_NE(SegmentOf(a.pid), nullptr);
  a.Send(tlrp::WriteFrames(tlrp::Ramp(480, 1.0f), 1));
  b.Start(tmp);
  ASSERT_NE(SegmentOf(b.pid), nullptr);
  ASSERT_TRUE(a.EndsWithin(2.0)) << "the superseded producer kept waiting for input";
  EXPECT_EQ(a.ExitCode(), 1);
  EXPECT_EQ(a.stderrText,
            "[TiraloProducer] Error: Another producer has taken over the voice segment\n");
  EXPECT_EQ(a.stdoutText, "");
  a.CloseInput();
  b.CloseInput();
  ASSERT_TRUE(b.Wait());
  EXPECT_EQ(b.ExitCode(), 0);
  EXPECT_EQ(b.stderrText, "");
}

// Catches the edge of speech being cut at STOP: what was written with the voice on is still
// played by a reader that is playing (the producer withdraws it only after the readers'
// largest latency), then the reader falls silent and the audio is withdrawn.
TEST_F(ProducerProgram, StopLetsAPlayingReaderFinishTheLastWords) {
  Child c;
  c.Start(tmp);
  TiraloSegment* seg = SegmentOf(c.pid);
  ASSERT_NE(seg, nullptr);
  const std::vector<float> ramp = tlrp::Ramp(4800, 1.0f);
  c.Send(tlrp::WriteFrames(ramp, 1));
  ASSERT_TRUE(WaitFor([&] { return Atomic(seg->header.writePosition) == 4800; }));
  TiraloConsumer consumer{};
  std::vector<float> out(2 * 480);
  TiraloConsumer_ReadFrames(&consumer, seg, out.data(), 480, TiraloClock_NowMs());
  ASSERT_EQ(memcmp(out.data(), &ramp[2 * 3360], out.size() * 4), 0);
  c.Send(tlrp::Stop());
  ASSERT_TRUE(WaitFor([&] { return Atomic(seg->header.voiceActive) == 0; }));
  for (uint64_t first : {3840u, 4320u}) {  // the rest of the talk, frame for frame
    TiraloConsumer_ReadFrames(&consumer, seg, out.data(), 480, TiraloClock_NowMs());
    EXPECT_EQ(memcmp(out.data(), &ramp[2 * first], out.size() * 4), 0) << first;
  }
  TiraloConsumer_ReadFrames(&consumer, seg, out.data(), 480, TiraloClock_NowMs());
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float f) { return f == 0.0f; }));
  EXPECT_EQ(consumer.primed, 0);
  EXPECT_EQ(consumer.underruns, 0u);
  ASSERT_TRUE(c.EndsWithin());
  EXPECT_EQ(c.ExitCode(), 0);
  EXPECT_EQ(c.stderrText, "");
  for (const TiraloSegmentBlock& b : seg->blocks) EXPECT_EQ(Atomic(b.frameCount), 0u);
  EXPECT_FALSE(ShmExists());
}

// Catches one user's heal lock in the shared /tmp standing in every other user's way: with
// neither TMPDIR nor a runtime directory of its own, each user locks a file of its own.
TEST_F(ProducerProgram, AnotherUsersHealLockInTmpDoesNotBlock) {
  ASSERT_EQ(geteuid(), 0u) << "the other local user is made with setpriv, which needs root";
  // The lock file every user shared before, made the other user's and held by them.
  const std::string shared = "/tmp/tiralo-heal-_tiralo_remote_voice_v1.lock";
  const int fd = open(shared.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fchown(fd, 65534, 65534), 0);
  close(fd);
  tiralo::testing::ChildProcess holder(
      "/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c",
                           "exec 9<>" + shared + " && flock 9 && exec sleep 10"});
  ASSERT_TRUE(WaitFor([&] {
    struct stat st;
    return stat(shared.c_str(), &st) == 0 && st.st_uid == 65534;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // holding it
  tiralo::testing::ChildProcess::Options o;
  o.unset = {"TMPDIR", "XDG_RUNTIME_DIR"};
  o.stdinPipe = true;
  tiralo::testing::ChildProcess ours;
  ASSERT_TRUE(ours.start(kProgram, {}, o));
  EXPECT_NE(SegmentOf(ours.pid()), nullptr);
  ours.closeStdin();
  const auto e = ours.waitExit(std::chrono::seconds(10));
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(ours.stderrText(), "");
  holder.signal(SIGKILL);
  holder.waitExit();
}

// Catches a producer killed without any chance to clean up (SIGKILL while it opens, attaches or
// writes) leaving a name, a segment state or a heal lock that blocks or corrupts the next start,
// or files behind in its temporary directory.
TEST_F(ProducerProgram, KilledAtRandomMomentsTheNextStartStillWorks) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> killAfterUs(0, 40000);
  for (int round = 0; round < 20; ++round) {
    Child c;
    c.Start(tmp);
    const int in = c.in;
    std::thread feeder([in] {
      const std::string chunk = tlrp::WriteFrames(tlrp::Ramp(480, 0), 1);
      for (int i = 0; i < 400; ++i) {
        if (write(in, chunk.data(), chunk.size()) != ssize_t(chunk.size())) return;
      }
    });
    std::this_thread::sleep_for(std::chrono::microseconds(killAfterUs(rng)));
    c.proc.signal(SIGKILL);
    feeder.join();
    c.Wait();
    ASSERT_TRUE(WIFSIGNALED(c.waitStatus)) << "round " << round;
    EXPECT_EQ(WTERMSIG(c.waitStatus), SIGKILL);
  }

  Child next;
  next.Start(tmp);
  TiraloSegment* seg = SegmentOf(next.pid);
  ASSERT_NE(seg, nullptr);
  next.Send(tlrp::WriteFrames(tlrp::Ramp(200, 1.0f), 1));
  ASSERT_TRUE(WaitFor([&] { return Atomic(seg->header.writePosition) == 200; }));
  // The fresh session starts at frame 0 of its own generation, whatever the killed ones left.
  const uint64_t generation = Atomic(seg->header.producerGeneration);
  EXPECT_EQ(Atomic(seg->blocks[0].generation), generation);
  EXPECT_EQ(Atomic(seg->blocks[0].startFrame), 0u);
  EXPECT_EQ(Atomic(seg->blocks[1].startFrame), 128u);
  EXPECT_EQ(Atomic(seg->blocks[1].samples[0]), 129.0f);
  next.CloseInput();
  ASSERT_TRUE(next.Wait());
  EXPECT_EQ(next.ExitCode(), 0);
  EXPECT_EQ(next.stderrText, "");
  // A producer that reused the object a killed one left keeps its name (it does not remove
  // names it did not create), but no reader may hear this session's audio again.
  EXPECT_EQ(Atomic(seg->blocks[0].frameCount), 0u);
  EXPECT_EQ(Atomic(seg->blocks[1].frameCount), 0u);
  // Only the heal lock file may stay: it is the lock's identity, not a leftover.
  for (const auto& entry : std::filesystem::directory_iterator(tmp)) {
    EXPECT_EQ(entry.path().filename().string(), "tiralo-heal-_tiralo_remote_voice_v1.lock");
  }
}
