#include "voice/VoiceTransport.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace tiralo {

namespace {

// Where the audio server runs as a system user of its own (macOS's coreaudiod), it can map
// the segment only through the others-read bit. On Linux the reader is the user's own audio
// server (PipeWire runs in the user's session): nobody else needs to read the voice.
#if defined(__APPLE__)
constexpr mode_t kReaderBits = 0004;
#else
constexpr mode_t kReaderBits = 0;
#endif

const char* NameOrDefault(const char* name) {
  return (name != nullptr && name[0] != '\0') ? name : kTiraloTransportDefaultName;
}

mode_t ModeOrDefault(uint32_t mode) {
  return mode_t(mode != 0 ? mode : kTiraloTransportDefaultMode) & 0777;
}

// The directory of the heal lock, and whether other users share it. TMPDIR (set and
// non-empty) comes first, then the user's own runtime directory (XDG_RUNTIME_DIR, used only
// when it is a directory of this user's), and only then the shared /tmp, where the caller
// puts the user's ID into the file name so that one user's lock never stands in another's way.
bool HealLockDir(char* out, size_t outBytes, bool* shared) {
  const char* dir = getenv("TMPDIR");
  *shared = false;
  if (dir == nullptr || dir[0] == '\0') {
    dir = getenv("XDG_RUNTIME_DIR");
    struct stat st;
    if (dir == nullptr || dir[0] != '/' || stat(dir, &st) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != geteuid()) {
      dir = "/tmp";
      *shared = true;
    }
  }
  size_t len = strlen(dir);
  if (len >= outBytes) return false;
  memcpy(out, dir, len + 1);
  while (len > 1 && out[len - 1] == '/') out[--len] = '\0';
  return true;
}

void SleepMs(int ms) {
  struct timespec ts = {0, long(ms) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void CloseFd(int fd) {
  if (fd >= 0) close(fd);
}

// What one open attempt holds until it hands it to a transport: released on every other
// path, the name removed too when the attempt created the object or heals it.
struct ShmAttempt {
  explicit ShmAttempt(const char* n) : name(n) {}
  ~ShmAttempt() {
    if (map != nullptr) munmap(map, kTiraloSegmentBytes);
    CloseFd(fd);
    if (removeName) shm_unlink(name);
  }
  ShmAttempt(const ShmAttempt&) = delete;
  ShmAttempt& operator=(const ShmAttempt&) = delete;
  // The transport owns it all now.
  void release() {
    map = nullptr;
    fd = -1;
    removeName = false;
  }

  const char* name;
  int fd = -1;
  void* map = nullptr;
  bool removeName = false;
};

}  // namespace

TiraloTransportConfig TiraloTransportConfig_Default(bool create, bool readOnly) {
  TiraloTransportConfig config;
  config.name = kTiraloTransportDefaultName;
  config.create = create ? 1 : 0;
  config.readOnly = readOnly ? 1 : 0;
  config.mode = kTiraloTransportDefaultMode;
  return config;
}

// ---- Heal lock ---------------------------------------------------------------------------

bool TiraloTransport_HealLockPath(const char* name, char* out, size_t outBytes) {
  if (name == nullptr || name[0] == '\0' || out == nullptr) return false;
  char dir[kTiraloHealLockDirBytes];
  bool shared = false;
  if (!HealLockDir(dir, sizeof dir, &shared)) return false;
  char sanitised[kTiraloHealLockNameChars + 1];
  size_t n = 0;
  for (; name[n] != '\0' && n < kTiraloHealLockNameChars; ++n) {
    const char c = name[n];
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.';
    sanitised[n] = keep ? c : '_';
  }
  sanitised[n] = '\0';
  char path[kTiraloHealLockPathBytes];
  const int len = shared ? snprintf(path, sizeof path, "%s/tiralo-heal-%u-%s.lock", dir,
                                    unsigned(geteuid()), sanitised)
                         : snprintf(path, sizeof path, "%s/tiralo-heal-%s.lock", dir, sanitised);
  if (len < 0 || size_t(len) >= sizeof path || size_t(len) >= outBytes) return false;
  memcpy(out, path, size_t(len) + 1);
  return true;
}

int TiraloTransport_AcquireHealLock(const char* name) {
  char path[kTiraloHealLockPathBytes];
  if (!TiraloTransport_HealLockPath(name, path, sizeof path)) return -1;
  // The directory may be shared with other users (/tmp): never follow a planted link, and
  // never lock something that is not a plain file (a planted FIFO, for instance).
  const int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  for (int attempt = 0; attempt < kTiraloHealLockTries; ++attempt) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno != EWOULDBLOCK) break;
    if (attempt + 1 < kTiraloHealLockTries) SleepMs(kTiraloHealLockRetryMs);
  }
  close(fd);
  return -1;
}

void TiraloTransport_ReleaseHealLock(int fd) {
  if (fd < 0) return;
  flock(fd, LOCK_UN);
  close(fd);
}

// ---- Opening -----------------------------------------------------------------------------

TiraloTransport* TiraloTransport_OpenPosixShmOnce(const TiraloTransportConfig* config,
                                                  bool* healRequested) {
  if (config == nullptr) return nullptr;
  const char* name = NameOrDefault(config->name);
  // The transport keeps the name for removing it at close; a name it cannot hold whole
  // would make that close remove some other object.
  if (strlen(name) >= kTiraloTransportNameBytes) return nullptr;
  const mode_t mode = ModeOrDefault(config->mode);
  const bool readOnly = config->readOnly == 1;
  const bool mayHeal = config->create == 1 && !readOnly;
  auto requestHeal = [&] {
    if (healRequested != nullptr) *healRequested = true;
  };

  ShmAttempt at(name);
  bool created = false;
  bool existingWritable = false;
  if (readOnly) {
    at.fd = shm_open(name, O_RDONLY, mode);
    if (at.fd < 0) return nullptr;
  } else if (config->create == 1) {
    at.fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL, mode | kReaderBits);
    if (at.fd >= 0) {
      created = true;
      at.removeName = true;  // until the attempt succeeds
      if (ftruncate(at.fd, off_t(kTiraloSegmentBytes)) != 0) return nullptr;
    } else if (errno == EEXIST) {
      at.fd = shm_open(name, O_RDWR, mode);
      if (at.fd < 0) return nullptr;
      existingWritable = true;
    } else {
      return nullptr;
    }
  } else {
    // Neither creating nor read-only: use an existing object as it is, never heal it.
    at.fd = shm_open(name, O_RDWR, mode);
    if (at.fd < 0) return nullptr;
  }
  // Removes the unusable object this producer found, so that the next attempt makes a new one.
  auto heal = [&]() -> TiraloTransport* {
    if (existingWritable && mayHeal) {
      at.removeName = true;
      requestHeal();
    }
    return nullptr;
  };

  struct stat st;
  if (fstat(at.fd, &st) != 0) return nullptr;
  // An object that another user made and lets us write can be truncated under our mapping or
  // rewritten at will by its owner; it is not ours to reuse (nor to remove). For a reader,
  // the same object can shrink under its mapping (the next read dies of SIGBUS) or say
  // anything at all: it treats it as absent.
  if ((existingWritable || readOnly) && st.st_uid != geteuid()) return nullptr;
  if (uint64_t(st.st_size) < kTiraloSegmentBytes) return heal();
  // The audio server, another user, could never map it.
  if (kReaderBits != 0 && existingWritable && (st.st_mode & kReaderBits) == 0) return heal();

  const int prot = readOnly ? PROT_READ : (PROT_READ | PROT_WRITE);
  void* map = mmap(nullptr, kTiraloSegmentBytes, prot, MAP_SHARED, at.fd, 0);
  if (map == MAP_FAILED) return nullptr;
  at.map = map;
  auto* segment = static_cast<TiraloSegment*>(map);

  if (created) {
    TiraloSegment_FormatFirstTime(segment, 0, int32_t(getpid()));
    // The umask may have taken bits away: the bits must be exactly the mode plus what the
    // audio server's user needs to map the object.
    const mode_t want = mode | kReaderBits;
    if ((st.st_mode & 0777) != want && fchmod(at.fd, want) != 0) return nullptr;
  } else if (!TiraloSegment_ValidateGeometry(segment)) {
    return heal();
  } else if (existingWritable && (st.st_mode & 0777) != (mode | kReaderBits)) {
    // Reused (ours, checked above), perhaps left wider by an earlier version: narrow it.
    // Failing that changes nothing about the voice, so it is not a reason to refuse it.
    (void)fchmod(at.fd, mode | kReaderBits);
  }

  auto* transport = new (std::nothrow) TiraloTransport{};
  if (transport == nullptr) return nullptr;
  transport->kind = kTiraloTransportKindShm;
  transport->segment = segment;
  transport->length = kTiraloSegmentBytes;
  transport->fd = at.fd;
  snprintf(transport->name, sizeof transport->name, "%s", name);
  transport->created = created ? 1 : 0;
  transport->readOnly = readOnly ? 1 : 0;
  transport->ownsName = transport->created;
  at.release();
  return transport;
}

TiraloTransport* TiraloTransport_OpenPosixShmConfig(const TiraloTransportConfig* config) {
  if (config == nullptr) return nullptr;
  if (!(config->create == 1 && config->readOnly != 1)) {
    return TiraloTransport_OpenPosixShmOnce(config, nullptr);
  }
  const int lock = TiraloTransport_AcquireHealLock(NameOrDefault(config->name));
  if (lock < 0) return nullptr;
  bool healRequested = false;
  TiraloTransport* transport = TiraloTransport_OpenPosixShmOnce(config, &healRequested);
  if (transport == nullptr && healRequested) {
    transport = TiraloTransport_OpenPosixShmOnce(config, nullptr);
  }
  TiraloTransport_ReleaseHealLock(lock);
  return transport;
}

TiraloTransport* TiraloTransport_OpenPosixShm(const char* name, bool create, bool readOnly) {
  TiraloTransportConfig config = TiraloTransportConfig_Default(create, readOnly);
  if (name != nullptr && name[0] != '\0') config.name = name;
  return TiraloTransport_OpenPosixShmConfig(&config);
}

// ---- Closing -----------------------------------------------------------------------------

void TiraloTransport_Close(TiraloTransport* transport, bool removeName) {
  if (transport == nullptr) return;
  if (transport->kind == kTiraloTransportKindShm) {
    if (transport->segment != nullptr && transport->segment != MAP_FAILED) {
      munmap(transport->segment, kTiraloSegmentBytes);
    }
    CloseFd(transport->fd);
    if (removeName && transport->created && transport->ownsName && transport->name[0] != '\0') {
      shm_unlink(transport->name);
    }
  }
  delete transport;
}

void TiraloTransport_CloseProducerSession(TiraloTransport* transport, int32_t pid,
                                          uint64_t generation) {
  if (transport == nullptr) return;
  if (transport->readOnly || !transport->created || !transport->ownsName ||
      transport->name[0] == '\0') {
    TiraloTransport_Close(transport, false);
    return;
  }
  char name[kTiraloTransportNameBytes];
  memcpy(name, transport->name, sizeof name);
  const int lock = TiraloTransport_AcquireHealLock(name);
  if (lock < 0) {
    TiraloTransport_Close(transport, false);
    return;
  }
  TiraloTransport_Close(transport, TiraloTransport_NameStillRefersToSession(name, pid, generation));
  TiraloTransport_ReleaseHealLock(lock);
}

bool TiraloTransport_NameStillRefersToSession(const char* name, int32_t pid, uint64_t generation) {
  const int fd = shm_open(NameOrDefault(name), O_RDONLY, kTiraloTransportDefaultMode);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || uint64_t(st.st_size) < kTiraloSegmentBytes) {
    close(fd);
    return false;
  }
  void* map = mmap(nullptr, kTiraloSegmentBytes, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return false;
  const auto* segment = static_cast<const TiraloSegment*>(map);
  const bool same = TiraloSegment_ValidateGeometry(segment) &&
                    TiraloSegment_ReadProducerPid(segment) == pid &&
                    TiraloSegment_ReadProducerGeneration(segment) == generation;
  munmap(map, kTiraloSegmentBytes);
  return same;
}

bool TiraloTransport_NameObjectId(const char* name, TiraloObjectId* out) {
  if (out == nullptr) return false;
  const int fd = shm_open(NameOrDefault(name), O_RDONLY, kTiraloTransportDefaultMode);
  if (fd < 0) return false;
  struct stat st;
  const bool ok = fstat(fd, &st) == 0;
  close(fd);
  if (!ok) return false;
  *out = {uint64_t(st.st_dev), uint64_t(st.st_ino), uint32_t(st.st_uid), uint64_t(st.st_size)};
  return true;
}

bool TiraloTransport_ObjectId(const TiraloTransport* transport, TiraloObjectId* out) {
  if (transport == nullptr || out == nullptr || transport->fd < 0) return false;
  struct stat st;
  if (fstat(transport->fd, &st) != 0) return false;
  *out = {uint64_t(st.st_dev), uint64_t(st.st_ino), uint32_t(st.st_uid), uint64_t(st.st_size)};
  return true;
}

bool TiraloTransport_StillSafeToRead(const TiraloTransport* transport) {
  TiraloObjectId id;
  return TiraloTransport_ObjectId(transport, &id) && id.owner == uint32_t(geteuid()) &&
         id.bytes >= kTiraloSegmentBytes;
}

TiraloSegment* TiraloTransport_GetSegment(const TiraloTransport* transport) {
  return transport != nullptr ? transport->segment : nullptr;
}

bool TiraloTransport_CheckHealth(const TiraloTransport* transport) {
  return transport != nullptr && transport->segment != nullptr &&
         transport->segment != MAP_FAILED && TiraloSegment_ValidateGeometry(transport->segment);
}

}  // namespace tiralo
