// Getting hold of the voice segment: a named POSIX shared-memory object. The producer creates
// (or reuses, or heals) and formats it, mode 0600 on Linux (the reader is the user's own audio
// server), 0604 where the audio server runs as a user of its own; the device maps it
// read-only, and only an object of its own user. Producers serialise creation, healing and removal
// with an flock on a lock file in the temporary directory (the heal lock).
//
// Silent: failures are a null result or -1, messages are the caller's business.
#pragma once
#include <cstddef>
#include <cstdint>

#include "voice/VoiceSegment.h"

namespace tiralo {

inline constexpr const char* kTiraloTransportDefaultName = "/tiralo_remote_voice_v1";
inline constexpr uint32_t kTiraloTransportDefaultMode = 0600;
inline constexpr int32_t kTiraloTransportKindShm = 1;
inline constexpr size_t kTiraloTransportNameBytes = 128;
// Heal lock: up to 400 tries 5 ms apart, so about 2 s of waiting for another producer.
inline constexpr int kTiraloHealLockTries = 400;
inline constexpr int kTiraloHealLockRetryMs = 5;
inline constexpr size_t kTiraloHealLockDirBytes = 1024;
inline constexpr size_t kTiraloHealLockPathBytes = 1280;
inline constexpr size_t kTiraloHealLockNameChars = 160;

struct TiraloTransportConfig {
  const char* name;  // null or empty: the default name
  uint8_t create;    // 1: create if missing, heal if unusable
  uint8_t readOnly;  // 1: map read-only
  uint32_t mode;     // permission bits of a new object; 0 means 0600
};

struct TiraloTransport {
  int32_t kind;  // kTiraloTransportKindShm
  TiraloSegment* segment;
  uint64_t length;
  int fd;
  char name[kTiraloTransportNameBytes];
  uint8_t created;
  uint8_t readOnly;
  uint8_t ownsName;
};

// The producer passes (1, 0); the device (0, 1).
TiraloTransportConfig TiraloTransportConfig_Default(bool create, bool readOnly);

TiraloTransport* TiraloTransport_OpenPosixShm(const char* name, bool create, bool readOnly);
// Producers (create 1, readOnly 0) open under the heal lock and heal once; others make one
// attempt. Null on any failure.
TiraloTransport* TiraloTransport_OpenPosixShmConfig(const TiraloTransportConfig* config);
// One attempt without the lock. healRequested (may be null) is set when the attempt removed
// an unusable object so that a second attempt can create a fresh one.
TiraloTransport* TiraloTransport_OpenPosixShmOnce(const TiraloTransportConfig* config,
                                                  bool* healRequested);

// Locked descriptor or -1. Release with flock(fd, LOCK_UN) and close(fd), or
// TiraloTransport_ReleaseHealLock.
int TiraloTransport_AcquireHealLock(const char* name);
void TiraloTransport_ReleaseHealLock(int fd);
// The heal lock path for name: "<dir>/tiralo-heal-<sanitised name>.lock", where dir is the
// user's temporary directory: TMPDIR (when set and non-empty), else XDG_RUNTIME_DIR (when it
// is a directory of this user's), without trailing slashes. Failing both it is
// "/tmp/tiralo-heal-<uid>-<sanitised name>.lock", one per user. False when it does not fit.
bool TiraloTransport_HealLockPath(const char* name, char* out, size_t outBytes);

// Unmaps, closes and frees; removes the name only when removeName and this transport created
// and owns it.
void TiraloTransport_Close(TiraloTransport* transport, bool removeName);
// The producer's close: removes the name (under the heal lock) only while the object still
// carries this session's pid and generation; any other transport just closes.
void TiraloTransport_CloseProducerSession(TiraloTransport* transport, int32_t pid,
                                          uint64_t generation);
bool TiraloTransport_NameStillRefersToSession(const char* name, int32_t pid, uint64_t generation);

// What a name or a transport refers to: the object's identity, owner and size.
struct TiraloObjectId {
  uint64_t device;
  uint64_t inode;
  uint32_t owner;
  uint64_t bytes;
  bool operator==(const TiraloObjectId& o) const { return device == o.device && inode == o.inode; }
};
// False when the name refers to no object this process can open.
bool TiraloTransport_NameObjectId(const char* name, TiraloObjectId* out);
bool TiraloTransport_ObjectId(const TiraloTransport* transport, TiraloObjectId* out);
// A reader's mapping is safe only while its object belongs to this process's user (nobody
// else can shrink it under the mapping) and still holds a whole segment.
bool TiraloTransport_StillSafeToRead(const TiraloTransport* transport);

TiraloSegment* TiraloTransport_GetSegment(const TiraloTransport* transport);
bool TiraloTransport_CheckHealth(const TiraloTransport* transport);

}  // namespace tiralo
