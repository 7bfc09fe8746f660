// tiralo-remote-producer: reads the TLRP command stream and writes the remote voice into the
// shared-memory voice segment, keeping its heartbeat and voice flag current from a second
// thread. Process-wide state, like the program it serves.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "producer/TlrpCommands.h"
#include "voice/VoiceSegment.h"
#include "voice/VoiceTransport.h"

namespace tiralo {

inline constexpr uint32_t kProducerCommandMagic = tlrp::kMagic;
inline constexpr uint32_t kProducerCommandWriteFrames = tlrp::kWriteFrames;
inline constexpr uint32_t kProducerCommandSetVoiceActive = tlrp::kSetVoiceActive;
inline constexpr uint32_t kProducerCommandStop = tlrp::kStop;
inline constexpr uint32_t kProducerHeaderBytes = tlrp::kHeaderBytes;
inline constexpr uint32_t kProducerWriteFramesFixedBytes = tlrp::kWriteFramesFixedBytes;
inline constexpr uint32_t kProducerUnknownPayloadCap = 262144;
inline constexpr uint32_t kProducerDiscardPiece = 4096;
inline constexpr int kProducerHeartbeatPeriodMs = 50;
// After an orderly end (STOP, end of input) the voice written last is still on its way: a
// reader plays up to 8,192 frames (171 ms) behind the writer. The producer withdraws its
// audio only after that long since its last write with the voice on.
inline constexpr uint64_t kProducerDrainMs = 200;

// Exit statuses.
inline constexpr int kProducerExitOk = 0;
inline constexpr int kProducerExitTransport = 1;
inline constexpr int kProducerExitProtocol = 2;
inline constexpr int kProducerExitNoMemory = 3;

extern TiraloTransport* gTransport;
extern TiraloProducer gProducer;
extern std::atomic<int32_t> gRunning;
extern std::atomic<uint8_t> gVoiceActive;
// Grows the PCM buffer; realloc unless a test makes growth fail.
extern void* (*gPcmRealloc)(void*, size_t);
// How long an orderly end waits for the readers: kProducerDrainMs unless a harness that runs
// thousands of short sessions (the fuzzer) has no reader to wait for.
extern uint64_t gProducerDrainMs;

// SIGINT and SIGTERM clear gRunning, SIGPIPE is ignored. Both stop signals stay blocked except
// while the command reader waits for input, so a stop can never slip in between checking
// gRunning and blocking in a read.
void producer_install_signals();

// The whole run: open and attach, heartbeat, command loop on inFd, shutdown. Error lines go to
// err. shmName null means the voice segment's default name. Returns the exit status.
int producer_run(int inFd, FILE* err, const char* shmName);

}  // namespace tiralo
