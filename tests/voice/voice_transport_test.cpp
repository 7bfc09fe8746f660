#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "voice/VoiceTransport.h"

using namespace tiralo;

namespace {

std::string UniqueName() {
  static int counter = 0;
  return "/tiralo_test_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

bool ShmExists(const std::string& name) {
  const int fd = shm_open(name.c_str(), O_RDONLY, 0);
  if (fd < 0) return false;
  close(fd);
  return true;
}

struct stat ShmStat(const std::string& name) {
  struct stat st = {};
  const int fd = shm_open(name.c_str(), O_RDONLY, 0);
  EXPECT_GE(fd, 0) << name;
  if (fd >= 0) {
    fstat(fd, &st);
    close(fd);
  }
  return st;
}

// Each test gets its own object name and its own TMPDIR, so the heal lock files and shared
// memory objects of parallel tests (and of a real session) never meet.
struct Transport : ::testing::Test {
  std::string name = UniqueName();
  std::string tmp;
  std::string savedTmpdir, savedRuntime;
  bool hadTmpdir = false, hadRuntime = false;

  static void SetEnv(const char* var, const char* value) {
    if (value != nullptr) {
      setenv(var, value, 1);
    } else {
      unsetenv(var);
    }
  }

  void SetUp() override {
    char templ[] = "/tmp/tiralo-voice-test-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    tmp = templ;
    if (const char* t = getenv("TMPDIR")) {
      hadTmpdir = true;
      savedTmpdir = t;
    }
    setenv("TMPDIR", tmp.c_str(), 1);
    if (const char* r = getenv("XDG_RUNTIME_DIR")) {
      hadRuntime = true;
      savedRuntime = r;
    }
  }
  void TearDown() override {
    shm_unlink(name.c_str());
    std::string cmd = "rm -rf '" + tmp + "'";
    (void)system(cmd.c_str());
    SetEnv("TMPDIR", hadTmpdir ? savedTmpdir.c_str() : nullptr);
    SetEnv("XDG_RUNTIME_DIR", hadRuntime ? savedRuntime.c_str() : nullptr);
  }
  TiraloTransportConfig Config(bool create, bool readOnly) {
    TiraloTransportConfig c = TiraloTransportConfig_Default(create, readOnly);
    c.name = name.c_str();
    return c;
  }
  TiraloTransport* OpenProducer() {
    TiraloTransportConfig c = Config(true, false);
    return TiraloTransport_OpenPosixShmConfig(&c);
  }
  TiraloTransport* OpenDevice() {
    TiraloTransportConfig c = Config(false, true);
    return TiraloTransport_OpenPosixShmConfig(&c);
  }
  std::string LockPath() { return tmp + "/tiralo-heal-_" + name.substr(1) + ".lock"; }
  // A lock holder standing in for another producer process.
  int HoldLock() {
    const int fd = open(LockPath().c_str(), O_RDWR | O_CREAT, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    return fd;
  }
};

double SecondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

// Catches the defaults the producer and the device rely on drifting.
TEST(TransportConfig, DefaultsAreTheVoiceObjectAndMode0600) {
  const TiraloTransportConfig p = TiraloTransportConfig_Default(true, false);
  EXPECT_STREQ(p.name, "/tiralo_remote_voice_v1");
  EXPECT_EQ(p.create, 1);
  EXPECT_EQ(p.readOnly, 0);
  EXPECT_EQ(p.mode, 0600u);
  const TiraloTransportConfig d = TiraloTransportConfig_Default(false, true);
  EXPECT_EQ(d.create, 0);
  EXPECT_EQ(d.readOnly, 1);
  EXPECT_EQ(TiraloTransport_OpenPosixShmConfig(nullptr), nullptr);
  EXPECT_EQ(TiraloTransport_OpenPosixShmOnce(nullptr, nullptr), nullptr);
  EXPECT_EQ(TiraloTransport_GetSegment(nullptr), nullptr);
  EXPECT_FALSE(TiraloTransport_CheckHealth(nullptr));
  TiraloTransport_Close(nullptr, true);
  TiraloTransport_CloseProducerSession(nullptr, 1, 1);
}

// Catches the device creating the object (it must never own or shape it).
TEST_F(Transport, ReadOnlyOpenWithoutObjectReturnsNullAndCreatesNothing) {
  EXPECT_EQ(OpenDevice(), nullptr);
  EXPECT_FALSE(ShmExists(name));
  EXPECT_EQ(TiraloTransport_OpenPosixShm(name.c_str(), false, true), nullptr);
  EXPECT_FALSE(ShmExists(name));
}

// Catches a new object other local users could read (on Linux the reader is the user's own
// audio server), or one the umask left with other bits.
TEST_F(Transport, ProducerCreatesFormattedObjectWithMode0600WhateverTheUmask) {
  for (mode_t mask :
       {mode_t(022), mode_t(077), mode_t(0), mode_t(0277), mode_t(0202), mode_t(0777)}) {
    const mode_t old = umask(mask);
    TiraloTransport* t = OpenProducer();
    umask(old);
    ASSERT_NE(t, nullptr) << std::oct << mask;
    const struct stat st = ShmStat(name);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << mask;
    EXPECT_EQ(uint64_t(st.st_size), 139392u);
    EXPECT_EQ(t->kind, 1);
    EXPECT_EQ(t->length, 139392u);
    EXPECT_EQ(t->created, 1);
    EXPECT_EQ(t->ownsName, 1);
    EXPECT_EQ(t->readOnly, 0);
    EXPECT_STREQ(t->name, name.c_str());
    EXPECT_GE(t->fd, 0);
    EXPECT_TRUE(TiraloTransport_CheckHealth(t));
    TiraloSegment* seg = TiraloTransport_GetSegment(t);
    EXPECT_EQ(TiraloSegment_ReadProducerGeneration(seg), 0u);
    EXPECT_EQ(TiraloSegment_ReadProducerPid(seg), getpid());
    EXPECT_EQ(seg->header.writePosition, 0u);
    TiraloTransport_Close(t, true);
    EXPECT_FALSE(ShmExists(name));
  }
}

// Catches a producer reformatting (and so cutting off) a valid object another run left behind.
TEST_F(Transport, ProducerReusesAValidObjectWithoutFormatting) {
  TiraloTransport* first = OpenProducer();
  ASSERT_NE(first, nullptr);
  TiraloProducer p{};
  ASSERT_TRUE(TiraloProducer_Attach(&p, first->segment, 55, 66));
  float frames[64] = {};
  frames[0] = 0.5f;
  TiraloProducer_WriteFrames(&p, frames, 32, true, 10);
  TiraloTransport_Close(first, false);  // as if it crashed: name left behind

  TiraloTransport* second = OpenProducer();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->created, 0);
  EXPECT_EQ(second->ownsName, 0);
  EXPECT_EQ(TiraloSegment_ReadProducerGeneration(second->segment), 55u);
  EXPECT_EQ(TiraloSegment_ReadProducerPid(second->segment), 66);
  EXPECT_EQ(second->segment->header.writePosition, 32u);
  EXPECT_EQ(second->segment->blocks[0].samples[0], 0.5f);
  TiraloTransport_Close(second, true);  // not its object: the name stays
  EXPECT_TRUE(ShmExists(name));
}

// Catches a producer stuck on (or using) an unusable object instead of healing it.
TEST_F(Transport, ProducerHealsWrongSizeAndWrongMagic) {
  enum Damage { kWrongSize, kWrongMagic, kEmpty };
  for (Damage damage : {kWrongSize, kWrongMagic, kEmpty}) {
    {
      const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0604);
      ASSERT_GE(fd, 0);
      fchmod(fd, 0604);
      ASSERT_EQ(ftruncate(fd, damage == kWrongSize ? 139391 : (damage == kEmpty ? 0 : 139392)), 0);
      if (damage != kWrongSize && damage != kEmpty) {
        void* m = mmap(nullptr, 139392, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ASSERT_NE(m, MAP_FAILED);
        auto* seg = static_cast<TiraloSegment*>(m);
        TiraloSegment_FormatFirstTime(seg, 9, 9);
        if (damage == kWrongMagic) seg->header.magic = 0x54524C54;
        munmap(m, 139392);
      }
      close(fd);
    }
    TiraloTransport* t = OpenProducer();
    ASSERT_NE(t, nullptr) << damage;
    EXPECT_EQ(t->created, 1) << damage;
    EXPECT_TRUE(TiraloTransport_CheckHealth(t));
    EXPECT_EQ(TiraloSegment_ReadProducerGeneration(t->segment), 0u);
    EXPECT_EQ(ShmStat(name).st_mode & 0777, 0600u);
    EXPECT_EQ(uint64_t(ShmStat(name).st_size), 139392u);
    TiraloTransport_Close(t, true);
    EXPECT_FALSE(ShmExists(name));
  }
}

// Catches a valid object of the user's own that an earlier version left readable by others
// staying so (or being healed away, which would cut off its session).
TEST_F(Transport, ProducerReusesItsOwnWiderObjectAndNarrowsItTo0600) {
  TiraloTransport* first = OpenProducer();
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(fchmod(first->fd, 0604), 0);
  TiraloTransport_Close(first, false);
  TiraloTransport* second = OpenProducer();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->created, 0);
  EXPECT_EQ(ShmStat(name).st_mode & 0777, 0600u);
  TiraloTransport_Close(second, false);
}

// Catches the single-attempt open healing (only the locked producer open may remove a name).
TEST_F(Transport, OnceReportsTheHealAndDeviceNeverRemovesADamagedObject) {
  const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0604);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 139392), 0);  // all zero: wrong magic
  close(fd);
  EXPECT_EQ(OpenDevice(), nullptr);
  EXPECT_TRUE(ShmExists(name));
  TiraloTransportConfig c = Config(true, false);
  bool heal = false;
  EXPECT_EQ(TiraloTransport_OpenPosixShmOnce(&c, &heal), nullptr);
  EXPECT_TRUE(heal);
  EXPECT_FALSE(ShmExists(name));
  TiraloTransport* t = TiraloTransport_OpenPosixShmOnce(&c, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->created, 1);
  TiraloTransport_Close(t, true);
}

// Catches a device mapping that could write into the producer's segment.
TEST_F(Transport, DeviceMapsReadOnlyAndReadsTheProducersAudio) {
  TiraloTransport* prod = OpenProducer();
  ASSERT_NE(prod, nullptr);
  TiraloProducer p{};
  ASSERT_TRUE(TiraloProducer_Attach(&p, prod->segment, 77, getpid()));
  std::vector<float> frames(2 * 4000);
  for (size_t i = 0; i < frames.size(); ++i) frames[i] = float(i % 1000) / 1000.0f;
  TiraloProducer_WriteFrames(&p, frames.data(), 4000, true, TiraloClock_NowMs());

  TiraloTransport* dev = OpenDevice();
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->readOnly, 1);
  EXPECT_EQ(dev->created, 0);
  EXPECT_EQ(dev->ownsName, 0);
  EXPECT_NE(dev->segment, prod->segment);  // its own mapping
  TiraloConsumer c{};
  std::vector<float> out(2 * 480);
  TiraloConsumer_ReadFrames(&c, dev->segment, out.data(), 480, TiraloClock_NowMs());
  EXPECT_EQ(memcmp(out.data(), &frames[2 * (4000 - 1440)], out.size() * 4), 0);
  // The default action in the dying child: a sanitizer's handler would report this fault.
  EXPECT_DEATH((std::signal(SIGSEGV, SIG_DFL), dev->segment->header.voiceActive = 7), "");
  TiraloTransport_CloseProducerSession(dev, getpid(), 77);  // a reader never removes the name
  EXPECT_TRUE(ShmExists(name));
  TiraloTransport_Close(prod, true);
}

// Catches a producer open that waits forever (or not at all) for another producer's lock.
TEST_F(Transport, SecondProducerGivesUpOnTheHealLockAfterAboutTwoSeconds) {
  const int held = HoldLock();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(OpenProducer(), nullptr);
  const double waited = SecondsSince(t0);
  EXPECT_GT(waited, 1.5);
  EXPECT_LT(waited, 10.0);
  EXPECT_FALSE(ShmExists(name));
  EXPECT_EQ(TiraloTransport_AcquireHealLock(name.c_str()), -1);
  close(held);
}

// Catches a waiting producer that does not take over once the other one lets go.
TEST_F(Transport, SecondProducerOpensOnceTheLockIsReleased) {
  const int held = HoldLock();
  std::thread releaser([held] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    close(held);
  });
  const auto t0 = std::chrono::steady_clock::now();
  TiraloTransport* t = OpenProducer();
  releaser.join();
  ASSERT_NE(t, nullptr);
  EXPECT_GT(SecondsSince(t0), 0.25);
  EXPECT_EQ(t->created, 1);
  // The lock is free again after the open.
  const int fd = TiraloTransport_AcquireHealLock(name.c_str());
  EXPECT_GE(fd, 0);
  TiraloTransport_ReleaseHealLock(fd);
  TiraloTransport_Close(t, true);
}

// Catches a producer removing a name that now belongs to a later producer session.
TEST_F(Transport, ProducerCloseRemovesTheNameOnlyWhileItStillOwnsTheSession) {
  struct Case {
    const char* what;
    bool anotherAttaches;
    bool reuser;
    bool lockHeld;
    bool removed;
  };
  const Case cases[] = {
      {"creator, still its session", false, false, false, true},
      {"creator, another producer attached since", true, false, false, false},
      {"creator, heal lock unavailable", false, false, true, false},
      {"producer that reused the object", false, true, false, false},
  };
  for (const Case& c : cases) {
    TiraloTransport* creator = OpenProducer();
    ASSERT_NE(creator, nullptr);
    TiraloTransport* t = creator;
    if (c.reuser) {
      t = OpenProducer();
      ASSERT_NE(t, nullptr);
      ASSERT_EQ(t->created, 0);
    }
    TiraloProducer p{};
    ASSERT_TRUE(TiraloProducer_Attach(&p, t->segment, 1000, 4242));
    if (c.anotherAttaches) {
      TiraloProducer other{};
      ASSERT_TRUE(TiraloProducer_Attach(&other, t->segment, 1001, 4243));
    }
    const int held = c.lockHeld ? HoldLock() : -1;
    TiraloTransport_CloseProducerSession(t, 4242, 1000);
    if (held >= 0) close(held);
    EXPECT_EQ(!ShmExists(name), c.removed) << c.what;
    if (c.reuser) TiraloTransport_Close(creator, false);
    shm_unlink(name.c_str());
  }
}

// Catches an ownership test that answers true for a different, damaged or missing object.
TEST_F(Transport, NameStillRefersToSessionMatchesPidAndGeneration) {
  EXPECT_FALSE(TiraloTransport_NameStillRefersToSession(name.c_str(), 1, 2));
  TiraloTransport* t = OpenProducer();
  ASSERT_NE(t, nullptr);
  TiraloProducer p{};
  ASSERT_TRUE(TiraloProducer_Attach(&p, t->segment, 2, 1));
  EXPECT_TRUE(TiraloTransport_NameStillRefersToSession(name.c_str(), 1, 2));
  EXPECT_FALSE(TiraloTransport_NameStillRefersToSession(name.c_str(), 1, 3));
  EXPECT_FALSE(TiraloTransport_NameStillRefersToSession(name.c_str(), 5, 2));
  t->segment->header.version = 2;
  EXPECT_FALSE(TiraloTransport_NameStillRefersToSession(name.c_str(), 1, 2));
  t->segment->header.version = 1;
  ASSERT_EQ(ftruncate(t->fd, 4096), 0);
  EXPECT_FALSE(TiraloTransport_NameStillRefersToSession(name.c_str(), 1, 2));
  TiraloTransport_Close(t, true);
}

// Catches a lock path that ignores TMPDIR or the user's runtime directory, puts a lock
// shared by all users into /tmp (one user's lock would block every other user's producer),
// trusts a runtime directory that is not the user's, keeps trailing slashes or lets odd
// characters in.
TEST_F(Transport, HealLockPathIsPerUserAndSanitisesTheName) {
  struct Case {
    const char* tmpdir;   // null: unset
    const char* runtime;  // XDG_RUNTIME_DIR; null: unset
    const char* name;
    std::string expect;
  };
  const std::string longName = "/" + std::string(199, 'x');
  const std::string longExpect = "/t/tiralo-heal-_" + std::string(159, 'x') + ".lock";
  const std::string uid = std::to_string(geteuid());
  const std::string mine = tmp + "/run";
  const std::string others = tmp + "/others";
  const std::string mineSlashes = mine + "//";
  const std::string missing = tmp + "/none";
  ASSERT_EQ(mkdir(mine.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(others.c_str(), 0700), 0);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(others.c_str(), 65534, 65534), 0);
  }
  const Case cases[] = {
      {nullptr, nullptr, "/tiralo_remote_voice_v1",
       "/tmp/tiralo-heal-" + uid + "-_tiralo_remote_voice_v1.lock"},
      {"", "", "/tiralo_remote_voice_v1",
       "/tmp/tiralo-heal-" + uid + "-_tiralo_remote_voice_v1.lock"},
      {nullptr, mine.c_str(), "/tiralo_remote_voice_v1",
       mine + "/tiralo-heal-_tiralo_remote_voice_v1.lock"},
      {"", mineSlashes.c_str(), "/v", mine + "/tiralo-heal-_v.lock"},
      {"/t", mine.c_str(), "/v", "/t/tiralo-heal-_v.lock"},            // TMPDIR first
      {nullptr, "run", "/v", "/tmp/tiralo-heal-" + uid + "-_v.lock"},  // not absolute
      {nullptr, missing.c_str(), "/v", "/tmp/tiralo-heal-" + uid + "-_v.lock"},
      {"/var/x///", nullptr, "/v", "/var/x/tiralo-heal-_v.lock"},
      {"/", nullptr, "/v", "//tiralo-heal-_v.lock"},
      {"/t", nullptr, "/a b$c-d.e/\xc3\xa9", "/t/tiralo-heal-_a_b_c-d.e___.lock"},
      {"/t", nullptr, longName.c_str(), longExpect},
  };
  char out[1280];
  for (const Case& c : cases) {
    SetEnv("TMPDIR", c.tmpdir);
    SetEnv("XDG_RUNTIME_DIR", c.runtime);
    ASSERT_TRUE(TiraloTransport_HealLockPath(c.name, out, sizeof out)) << c.name;
    EXPECT_EQ(std::string(out), c.expect)
        << (c.tmpdir ? c.tmpdir : "-") << " " << (c.runtime ? c.runtime : "-");
  }
  if (geteuid() == 0) {  // a runtime directory of another user's is never used
    SetEnv("TMPDIR", nullptr);
    SetEnv("XDG_RUNTIME_DIR", others.c_str());
    ASSERT_TRUE(TiraloTransport_HealLockPath("/v", out, sizeof out));
    EXPECT_EQ(std::string(out), "/tmp/tiralo-heal-" + uid + "-_v.lock");
  }
  SetEnv("XDG_RUNTIME_DIR", nullptr);
  EXPECT_FALSE(TiraloTransport_HealLockPath("", out, sizeof out));
  EXPECT_FALSE(TiraloTransport_HealLockPath(nullptr, out, sizeof out));
  EXPECT_EQ(TiraloTransport_AcquireHealLock(""), -1);
  const std::string dir1024 = "/" + std::string(1023, 'd');
  setenv("TMPDIR", dir1024.c_str(), 1);
  EXPECT_FALSE(TiraloTransport_HealLockPath("/v", out, sizeof out));
  const std::string dir1023 = "/" + std::string(1022, 'd');
  setenv("TMPDIR", dir1023.c_str(), 1);
  ASSERT_TRUE(TiraloTransport_HealLockPath(longName.c_str(), out, sizeof out));
  EXPECT_EQ(strlen(out), 1023u + 13 + 160 + 5);
  EXPECT_FALSE(TiraloTransport_HealLockPath(longName.c_str(), out, 1201));  // caller's buffer
}

// Catches long names failing to lock, and the lock landing outside TMPDIR or the per-user
// name in /tmp.
TEST_F(Transport, HealLockFileIsCreated0600ForLongNamesAndWithoutTmpdir) {
  const std::string longName = "/" + std::to_string(getpid()) + std::string(200, 'L');
  int fd = TiraloTransport_AcquireHealLock(longName.c_str());
  ASSERT_GE(fd, 0);
  const std::string expect = tmp + "/tiralo-heal-_" + longName.substr(1, 159) + ".lock";
  struct stat st;
  ASSERT_EQ(stat(expect.c_str(), &st), 0) << expect;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  TiraloTransport_ReleaseHealLock(fd);
  EXPECT_EQ(stat(expect.c_str(), &st), 0);  // never deleted

  SetEnv("TMPDIR", nullptr);
  SetEnv("XDG_RUNTIME_DIR", nullptr);
  fd = TiraloTransport_AcquireHealLock(name.c_str());
  ASSERT_GE(fd, 0);
  const std::string inTmp =
      "/tmp/tiralo-heal-" + std::to_string(geteuid()) + "-_" + name.substr(1) + ".lock";
  EXPECT_EQ(stat(inTmp.c_str(), &st), 0) << inTmp;
  TiraloTransport_ReleaseHealLock(fd);
  unlink(inTmp.c_str());
}

// Catches the lock following a link planted in a shared directory, or locking a FIFO.
TEST_F(Transport, HealLockRefusesPlantedSymlinkAndFifo) {
  const std::string target = tmp + "/victim";
  ASSERT_EQ(symlink(target.c_str(), LockPath().c_str()), 0);
  EXPECT_EQ(TiraloTransport_AcquireHealLock(name.c_str()), -1);
  struct stat st;
  EXPECT_NE(stat(target.c_str(), &st), 0);  // nothing created through the link
  EXPECT_EQ(OpenProducer(), nullptr);
  EXPECT_FALSE(ShmExists(name));
  unlink(LockPath().c_str());
  ASSERT_EQ(mkfifo(LockPath().c_str(), 0600), 0);
  EXPECT_EQ(TiraloTransport_AcquireHealLock(name.c_str()), -1);
}

// Catches a name the transport cannot hold whole, which would make its close remove another
// object's name.
TEST_F(Transport, NameLongerThan127CharactersIsRefused) {
  const std::string longName = name + std::string(128 - name.size(), 'n');
  ASSERT_EQ(longName.size(), 128u);
  TiraloTransportConfig c = TiraloTransportConfig_Default(true, false);
  c.name = longName.c_str();
  EXPECT_EQ(TiraloTransport_OpenPosixShmConfig(&c), nullptr);
  EXPECT_FALSE(ShmExists(longName));
  const std::string fits = name + std::string(127 - name.size(), 'n');
  c.name = fits.c_str();
  TiraloTransport* t = TiraloTransport_OpenPosixShmConfig(&c);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t->name, fits.c_str());
  TiraloTransport_Close(t, true);
  EXPECT_FALSE(ShmExists(fits));
}

// Catches a producer adopting, or a device mapping, an object another user planted and could
// truncate (a reader's next access would die of SIGBUS) or rewrite at will.
TEST_F(Transport, ProducerAndDeviceRefuseAnObjectOwnedByAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the object to another user";
  const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 139392), 0);
  void* m = mmap(nullptr, 139392, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(m, MAP_FAILED);
  TiraloSegment_FormatFirstTime(static_cast<TiraloSegment*>(m), 0, 1);
  munmap(m, 139392);
  ASSERT_EQ(fchown(fd, 65534, 65534), 0);
  fchmod(fd, 0666);
  close(fd);
  EXPECT_EQ(OpenProducer(), nullptr);
  EXPECT_TRUE(ShmExists(name));
  EXPECT_EQ(OpenDevice(), nullptr);
  TiraloObjectId id{};
  ASSERT_TRUE(TiraloTransport_NameObjectId(name.c_str(), &id));
  EXPECT_EQ(id.owner, 65534u);
}
