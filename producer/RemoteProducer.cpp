#include "producer/RemoteProducer.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "common/Endian.h"
#include "common/StatusLine.h"

namespace tiralo {

TiraloTransport* gTransport = nullptr;
TiraloProducer gProducer = {};
std::atomic<int32_t> gRunning{1};
std::atomic<uint8_t> gVoiceActive{0};
void* (*gPcmRealloc)(void*, size_t) = realloc;
uint64_t gProducerDrainMs = kProducerDrainMs;

static_assert(std::atomic<int32_t>::is_always_lock_free, "gRunning is cleared in a signal handler");

namespace {

int gInFd = -1;
bool gSignalsInstalled = false;
sigset_t gWaitMask;  // the mask while waiting for input: stop signals deliverable
// The PCM buffer: grows to the largest payload seen (through gPcmRealloc, which a test can
// make fail), never shrinks, and is freed when the run ends.
class PcmBuffer {
 public:
  PcmBuffer() = default;
  ~PcmBuffer() { reset(); }
  PcmBuffer(const PcmBuffer&) = delete;
  PcmBuffer& operator=(const PcmBuffer&) = delete;

  // False when it cannot hold bytes; it keeps what it had.
  bool reserve(size_t bytes) {
    if (bytes_ >= bytes) return true;
    void* grown = gPcmRealloc(data_, bytes);
    if (grown == nullptr) return false;
    data_ = static_cast<uint8_t*>(grown);
    bytes_ = bytes;
    return true;
  }
  void reset() {
    free(data_);
    data_ = nullptr;
    bytes_ = 0;
  }
  uint8_t* data() const { return data_; }

 private:
  uint8_t* data_ = nullptr;
  size_t bytes_ = 0;
};

PcmBuffer gPcm;
pthread_t gMainThread;
// Set by whichever thread first sees another producer's generation in the segment.
std::atomic<bool> gSuperseded{false};
uint64_t gLastVoiceWriteMs = 0;  // main thread only

uint64_t get_monotonic_ms() { return TiraloClock_NowMs(); }

void handle_signal(int) { gRunning.store(0); }

// Another producer has attached to the segment since: this one's writes go nowhere.
bool superseded() {
  if (gSuperseded.load()) return true;
  if (TiraloSegment_ReadProducerGeneration(gProducer.segment) == gProducer.generation) return false;
  gSuperseded.store(true);
  return true;
}

void* heartbeat_worker(void*) {
  while (gRunning.load() != 0) {
    if (superseded()) {
      // Wake the command reader (stop signals reach it only while it waits for input), so
      // the host hears of it now rather than at its next command.
      gRunning.store(0);
      if (gSignalsInstalled) pthread_kill(gMainThread, SIGTERM);
      break;
    }
    TiraloProducer_UpdateHeartbeat(&gProducer, get_monotonic_ms(), gVoiceActive.load() != 0);
    struct timespec ts = {0, long(kProducerHeartbeatPeriodMs) * 1000000L};
    nanosleep(&ts, nullptr);
  }
  return nullptr;
}

// Waits until input is readable. False on a stop signal or a poll failure.
bool wait_readable() {
  struct pollfd pfd = {gInFd, POLLIN, 0};
  for (;;) {
    if (gRunning.load() == 0) return false;
    const int n = gSignalsInstalled ? ppoll(&pfd, 1, nullptr, &gWaitMask) : poll(&pfd, 1, -1);
    if (n > 0) return true;
    if (n < 0) return false;  // interrupted by a stop signal, or broken
  }
}

// True when exactly size bytes were read. End of input, a read error, an interrupted wait and
// a cleared run flag all count as end of input.
bool read_exact(void* buffer, size_t size) {
  auto* p = static_cast<uint8_t*>(buffer);
  size_t got = 0;
  while (got < size) {
    if (!wait_readable()) return false;
    const ssize_t n = read(gInFd, p + got, size - got);
    if (n > 0) {
      got += size_t(n);
    } else if (n < 0 && errno == EAGAIN) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

bool discard(uint64_t bytes) {
  uint8_t piece[kProducerDiscardPiece];
  while (bytes > 0) {
    const size_t n = bytes < sizeof piece ? size_t(bytes) : sizeof piece;
    if (!read_exact(piece, n)) return false;
    bytes -= n;
  }
  return true;
}

enum class Step { kContinue, kEnd };

struct Outcome {
  Step step;
  int status;
};

constexpr Outcome kNext{Step::kContinue, kProducerExitOk};
constexpr Outcome kEndOk{Step::kEnd, kProducerExitOk};

constexpr Outcome kProtocolError{Step::kEnd, kProducerExitProtocol};

Outcome write_frames(FILE* err, uint32_t payloadBytes) {
  uint8_t fixed[kProducerWriteFramesFixedBytes];
  if (!read_exact(fixed, sizeof fixed)) return kEndOk;
  if (payloadBytes < kProducerWriteFramesFixedBytes) {
    status_line(err,
                "[TiraloProducer] Error: WRITE_FRAMES payload size %u smaller than fixed header "
                "%zu\n",
                payloadBytes, size_t(kProducerWriteFramesFixedBytes));
    return kProtocolError;
  }
  const uint32_t frameCount = get_le32(fixed);
  const uint32_t voiceFlag = get_le32(fixed + 4);
  if (frameCount > kTiraloSegmentCapacityFrames) {
    status_line(err, "[TiraloProducer] Error: WRITE_FRAMES frameCount %u exceeds capacity %u\n",
                frameCount, kTiraloSegmentCapacityFrames);
    return kProtocolError;
  }
  const uint64_t pcmBytes = uint64_t(frameCount) * 8;
  if (uint64_t(payloadBytes) - kProducerWriteFramesFixedBytes < pcmBytes) {
    status_line(err, "[TiraloProducer] Error: PCM size exceeds payload size\n");
    return kProtocolError;
  }
  // Beyond the command's own size, at most as many extra bytes as an unknown command may
  // carry: a huge length would swallow the commands that follow.
  const uint64_t commandBytes = kProducerWriteFramesFixedBytes + pcmBytes;
  if (uint64_t(payloadBytes) > commandBytes + kProducerUnknownPayloadCap) {
    status_line(err,
                "[TiraloProducer] Error: WRITE_FRAMES payload size %u exceeds %llu bytes plus cap "
                "%u\n",
                payloadBytes, static_cast<unsigned long long>(commandBytes),
                kProducerUnknownPayloadCap);
    return kProtocolError;
  }
  if (!gPcm.reserve(size_t(pcmBytes))) {
    status_line(err, "[TiraloProducer] Error: Out of memory allocating PCM buffer\n");
    return {Step::kEnd, kProducerExitNoMemory};
  }
  if (pcmBytes > 0 && !read_exact(gPcm.data(), size_t(pcmBytes))) return kEndOk;
  // Bytes beyond the frames belong to this command, not the next one: skip them so the
  // stream stays in step.
  const uint64_t extra = uint64_t(payloadBytes) - kProducerWriteFramesFixedBytes - pcmBytes;
  gVoiceActive.store(voiceFlag != 0 ? 1 : 0);
  const uint64_t now = get_monotonic_ms();
  TiraloProducer_WriteFrames(&gProducer, reinterpret_cast<const float*>(gPcm.data()), frameCount,
                             voiceFlag != 0, now);
  if (voiceFlag != 0 && frameCount > 0) gLastVoiceWriteMs = now;
  if (extra > 0 && !discard(extra)) return kEndOk;
  return kNext;
}

Outcome set_voice_active(FILE* err, uint32_t payloadBytes) {
  uint8_t flag[4];
  if (payloadBytes > sizeof flag + kProducerUnknownPayloadCap) {
    status_line(err,
                "[TiraloProducer] Error: SET_VOICE_ACTIVE payload size %u exceeds %zu bytes plus "
                "cap %u\n",
                payloadBytes, sizeof flag, kProducerUnknownPayloadCap);
    return kProtocolError;
  }
  if (!read_exact(flag, sizeof flag)) return kEndOk;
  const bool voice = get_le32(flag) != 0;
  gVoiceActive.store(voice ? 1 : 0);
  TiraloProducer_UpdateHeartbeat(&gProducer, get_monotonic_ms(), voice);
  if (payloadBytes > sizeof flag && !discard(payloadBytes - sizeof flag)) return kEndOk;
  return kNext;
}

Outcome one_command(FILE* err) {
  uint8_t header[kProducerHeaderBytes];
  if (!read_exact(header, sizeof header)) return kEndOk;
  const uint32_t magic = get_le32(header);
  const uint32_t command = get_le32(header + 4);
  const uint32_t payloadBytes = get_le32(header + 8);
  if (magic != kProducerCommandMagic) {
    status_line(err, "[TiraloProducer] Error: Invalid command magic 0x%08X\n", magic);
    return kProtocolError;
  }
  switch (command) {
    case kProducerCommandWriteFrames:
      return write_frames(err, payloadBytes);
    case kProducerCommandSetVoiceActive:
      return set_voice_active(err, payloadBytes);
    case kProducerCommandStop:
      gVoiceActive.store(0);
      TiraloProducer_UpdateHeartbeat(&gProducer, get_monotonic_ms(), false);
      return kEndOk;
    default:
      if (payloadBytes > kProducerUnknownPayloadCap) {
        status_line(err,
                    "[TiraloProducer] Error: Unknown command 0x%08X payload size %u exceeds cap "
                    "%u\n",
                    command, payloadBytes, kProducerUnknownPayloadCap);
        return kProtocolError;
      }
      if (!discard(payloadBytes)) return kEndOk;
      return kNext;
  }
}

}  // namespace

void producer_install_signals() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = handle_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocked wait must return
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &stops, &previous);
  gWaitMask = previous;
  sigdelset(&gWaitMask, SIGTERM);
  sigdelset(&gWaitMask, SIGINT);
  gSignalsInstalled = true;
}

// Sleeps until what was last written with the voice on has been played (see kProducerDrainMs).
void wait_for_readers_to_play(uint64_t lastVoiceWriteMs) {
  if (lastVoiceWriteMs == 0) return;
  for (;;) {
    const uint64_t now = get_monotonic_ms();
    if (now >= lastVoiceWriteMs + gProducerDrainMs) return;
    const uint64_t left = lastVoiceWriteMs + gProducerDrainMs - now;
    struct timespec ts = {0, long(left) * 1000000L};
    nanosleep(&ts, nullptr);
  }
}

int producer_run(int inFd, FILE* err, const char* shmName) {
  gInFd = inFd;
  gRunning.store(1);
  gVoiceActive.store(0);
  gSuperseded.store(false);
  gLastVoiceWriteMs = 0;
  gMainThread = pthread_self();

  TiraloTransportConfig config = TiraloTransportConfig_Default(true, false);
  if (shmName != nullptr && shmName[0] != '\0') config.name = shmName;
  gTransport = TiraloTransport_OpenPosixShmConfig(&config);
  if (gTransport == nullptr || TiraloTransport_GetSegment(gTransport) == nullptr) {
    status_line(err, "[TiraloProducer] Error: Failed to open transport at %s\n", config.name);
    // Another user's object is never reused (nor removed): say so, so that it can be found.
    TiraloObjectId id{};
    const bool foreign = TiraloTransport_NameObjectId(config.name, &id)
                             ? id.owner != uint32_t(geteuid())
                             : errno == EACCES;
    if (foreign) {
      status_line(err, "[TiraloProducer] Error: The voice segment %s belongs to another user\n",
                  config.name);
    }
    TiraloTransport_Close(gTransport, false);
    gTransport = nullptr;
    return kProducerExitTransport;
  }
  const uint64_t generation = TiraloClock_NewGenerationId();
  const int32_t pid = int32_t(getpid());
  gProducer = {};
  if (!TiraloProducer_Attach(&gProducer, TiraloTransport_GetSegment(gTransport), generation, pid)) {
    status_line(err, "[TiraloProducer] Error: Failed to attach producer to segment\n");
    TiraloTransport_Close(gTransport, false);
    gTransport = nullptr;
    return kProducerExitTransport;
  }

  // The heartbeat thread inherits the blocked stop signals, so they always reach the reader.
  // Should it fail to start, every write still refreshes the heartbeat.
  pthread_t heartbeat;
  const bool heartbeatStarted = pthread_create(&heartbeat, nullptr, heartbeat_worker, nullptr) == 0;

  int status = kProducerExitOk;
  bool orderlyEnd = false;
  while (gRunning.load() != 0) {
    const Outcome outcome = one_command(err);
    if (superseded()) break;
    if (outcome.step == Step::kEnd) {
      status = outcome.status;
      orderlyEnd = status == kProducerExitOk && gRunning.load() != 0;
      break;
    }
  }
  if (superseded()) {
    status_line(err, "[TiraloProducer] Error: Another producer has taken over the voice segment\n");
    status = kProducerExitTransport;
    orderlyEnd = false;
  }

  // Shutdown: the device must hear silence from now on, whatever ended the run.
  gRunning.store(0);
  gVoiceActive.store(0);
  TiraloProducer_UpdateHeartbeat(&gProducer, get_monotonic_ms(), false);
  if (heartbeatStarted) pthread_join(heartbeat, nullptr);
  // The heartbeat thread may have stored its last voice flag after the line above.
  TiraloProducer_UpdateHeartbeat(&gProducer, get_monotonic_ms(), false);
  // At the end of the talk the last words are still ahead of the readers: let them play.
  // A signal or an error ends at once.
  if (orderlyEnd) wait_for_readers_to_play(gLastVoiceWriteMs);
  gPcm.reset();
  TiraloProducer_ZeroPublishedAudio(&gProducer);
  TiraloTransport_CloseProducerSession(gTransport, pid, generation);
  gTransport = nullptr;
  gProducer = {};
  return status;
}

}  // namespace tiralo
