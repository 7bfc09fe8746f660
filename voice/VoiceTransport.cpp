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
  const int len =
      shared ? snprintf(path, sizeof path, "%s/tiralo-heal-%u-%s.lock", dir, unsigned(geteuid()),
                        sanitised)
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

  int fd = -1;
  bool created = false;
  bool existingWritable = false;
  if (readOnly) {
    fd = shm_open(name, O_RDONLY, mode);
    if (fd < 0) return nullptr;
  } else if (config->create == 1) {
    fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL, mode | kReaderBits);
    if (fd >= 0) {
      created = true;
      if (ftruncate(fd, off_t(kTiraloSegmentBytes)) != 0) {
        close(fd);
        shm_unlink(name);
        return nullptr;
      }
    } else if (errno == EEXIST) {
      fd = shm_open(name, O_RDWR, mode);
      if (fd < 0) return nullptr;
      existingWritable = true;
    } else {
      return nullptr;
    }
  } else {
    // Neither creating nor read-only: use an existing object as it is, never heal it.
    fd = shm_open(name, O_RDWR, mode);
    if (fd < 0) return nullptr;
  }

  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    if (created) shm_unlink(name);
    return nullptr;
  }
  // An object that another user made and lets us write can be truncated under our mapping or
  // rewritten at will by its owner; it is not ours to reuse (nor to remove).
  if (existingWritable && st.st_uid != geteuid()) {
    close(fd);
    return nullptr;
  }
  if (uint64_t(st.st_size) < kTiraloSegmentBytes) {
    close(fd);
    if (created) {
      shm_unlink(name);
    } else if (existingWritable && mayHeal) {
      shm_unlink(name);
      requestHeal();
    }
    return nullptr;
  }
  // An object of another user can shrink under a reader's mapping (the next read then dies
  // of SIGBUS) or say anything at all: the reader treats it as absent.
  if (readOnly && st.st_uid != geteuid()) {
    close(fd);
    return nullptr;
  }
  if (kReaderBits != 0 && existingWritable && mayHeal && (st.st_mode & kReaderBits) == 0) {
    // The audio server, another user, could never map it.
    close(fd);
    shm_unlink(name);
    requestHeal();
    return nullptr;
  }

  const int prot = readOnly ? PROT_READ : (PROT_READ | PROT_WRITE);
  void* map = mmap(nullptr, kTiraloSegmentBytes, prot, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    close(fd);
    if (created) shm_unlink(name);
    return nullptr;
  }
  auto* segment = static_cast<TiraloSegment*>(map);

  if (created) {
    TiraloSegment_FormatFirstTime(segment, 0, int32_t(getpid()));
    // The umask may have taken bits away: the bits must be exactly the mode plus what the
    // audio server's user needs to map the object.
    const mode_t want = mode | kReaderBits;
    if ((st.st_mode & 0777) != want && fchmod(fd, want) != 0) {
      munmap(map, kTiraloSegmentBytes);
      close(fd);
      shm_unlink(name);
      return nullptr;
    }
  } else if (!TiraloSegment_ValidateGeometry(segment)) {
    munmap(map, kTiraloSegmentBytes);
    close(fd);
    if (existingWritable && mayHeal) {
      shm_unlink(name);
      requestHeal();
    }
    return nullptr;
  } else if (existingWritable && (st.st_mode & 0777) != (mode | kReaderBits)) {
    // Reused (ours, checked above), perhaps left wider by an earlier version: narrow it.
    // Failing that changes nothing about the voice, so it is not a reason to refuse it.
    (void)fchmod(fd, mode | kReaderBits);
  }

  auto* transport = static_cast<TiraloTransport*>(calloc(1, sizeof(TiraloTransport)));
  if (transport == nullptr) {
    munmap(map, kTiraloSegmentBytes);
    close(fd);
    if (created) shm_unlink(name);
    return nullptr;
  }
  transport->kind = kTiraloTransportKindShm;
  transport->segment = segment;
  transport->length = kTiraloSegmentBytes;
  transport->fd = fd;
  snprintf(transport->name, sizeof transport->name, "%s", name);
  transport->created = created ? 1 : 0;
  transport->readOnly = readOnly ? 1 : 0;
  transport->ownsName = transport->created;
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
  free(transport);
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
