// Shared fixtures of the driver tests: a recording host, a driver reached through its
// factory and function table as a host would, and an in-process producer on a private
// shared-memory name so tests never meet the machine-wide object.
#pragma once
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "driver/TiraloDriver.h"

namespace tiralo::drivertest {

using namespace tiralo::plugin;

// What a host saw of the driver's calls back into it.
struct HostLog {
  int propertiesChangedCalls = 0;
  AudioObjectID changedObject = 0;
  std::vector<AudioObjectPropertyAddress> changed;
  int requestCalls = 0;
  AudioObjectID requestDevice = 0;
  UInt64 requestAction = 0;
  void* requestInfo = nullptr;
  OSStatus requestResult = 0;
};

inline HostLog gHostLog;

inline OSStatus RecordPropertiesChanged(AudioServerPlugInHostRef, AudioObjectID object, UInt32 n,
                                        const AudioObjectPropertyAddress* addresses) {
  gHostLog.propertiesChangedCalls++;
  gHostLog.changedObject = object;
  gHostLog.changed.assign(addresses, addresses + n);
  return 0;
}

inline OSStatus RecordRequest(AudioServerPlugInHostRef, AudioObjectID device, UInt64 action,
                              void* info) {
  gHostLog.requestCalls++;
  gHostLog.requestDevice = device;
  gHostLog.requestAction = action;
  gHostLog.requestInfo = info;
  return gHostLog.requestResult;
}

inline const AudioServerPlugInHostInterface kFullHost = {RecordPropertiesChanged, nullptr, nullptr,
                                                         nullptr, RecordRequest};
inline const AudioServerPlugInHostInterface kBareHost = {nullptr, nullptr, nullptr, nullptr,
                                                         nullptr};

// A name of the test's own: named after the running test (not the process), so the heal
// lock files the transport leaves in the temporary directory stay one per test.
inline std::string UniqueShmName(const char* tag) {
  const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string test = t ? std::string(t->test_suite_name()) + "." + t->name() : "none";
  return ("/tiralo_drvtest_" + std::string(tag) + "_" + test).substr(0, 100);
}

// The driver as a host reaches it: through the factory and the table it returns.
inline AudioServerPlugInDriverRef CreateDriver() {
  CFUUIDRef type = TiraloCF_UUIDCreateFromBytes(nullptr, kAudioServerPlugInTypeUUID);
  auto* ref = static_cast<AudioServerPlugInDriverRef>(TiraloRemote_Create(nullptr, type));
  TiraloCF_Release(type);
  return ref;
}

// Drops every reference so the driver detaches and stops its discovery thread.
inline void ReleaseAll(AudioServerPlugInDriverRef d) {
  while ((*d)->Release(d) != 0) {
  }
}

// A producer writing into a private object, as tiralo-remote-producer would.
class TestProducer {
 public:
  explicit TestProducer(const std::string& name) : name_(name) {
    transport_ = TiraloTransport_OpenPosixShm(name_.c_str(), true, false);
    if (transport_ == nullptr) return;
    generation_ = TiraloClock_NewGenerationId();
    TiraloProducer_Attach(&producer_, TiraloTransport_GetSegment(transport_), generation_,
                          int32_t(getpid()));
  }
  ~TestProducer() { Close(); }
  TestProducer(const TestProducer&) = delete;
  TestProducer& operator=(const TestProducer&) = delete;

  bool ok() const { return transport_ != nullptr && producer_.attached == 1; }
  TiraloSegment* segment() const { return TiraloTransport_GetSegment(transport_); }
  uint64_t generation() const { return generation_; }

  // Writes frames of a constant stereo value with the voice flag set and a fresh heartbeat.
  void WriteConstant(uint32_t frames, float left, float right) {
    std::vector<float> pcm(size_t(frames) * 2);
    for (uint32_t i = 0; i < frames; ++i) {
      pcm[2 * i] = left;
      pcm[2 * i + 1] = right;
    }
    TiraloProducer_WriteFrames(&producer_, pcm.data(), frames, true, TiraloClock_NowMs());
  }
  void Heartbeat() { TiraloProducer_UpdateHeartbeat(&producer_, TiraloClock_NowMs(), true); }

  // The orderly end of a session: withdraw audio, remove the name if still ours.
  void Close() {
    if (transport_ == nullptr) return;
    TiraloProducer_ZeroPublishedAudio(&producer_);
    TiraloTransport_CloseProducerSession(transport_, int32_t(getpid()), generation_);
    transport_ = nullptr;
  }
  // A crash: the mapping goes away, the object and its name stay.
  void Abandon() {
    if (transport_ == nullptr) return;
    TiraloTransport_Close(transport_, false);
    transport_ = nullptr;
  }

 private:
  std::string name_;
  TiraloTransport* transport_ = nullptr;
  TiraloProducer producer_{};
  uint64_t generation_ = 0;
};

// A driver created and initialised on a private object name; released at the end.
class DriverFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    gHostLog = HostLog{};
    name_ = UniqueShmName("fx");
    gSegmentName = name_.c_str();
    d_ = CreateDriver();
    ASSERT_NE(d_, nullptr);
    ASSERT_EQ((*d_)->Initialize(d_, host()), 0);
  }
  void TearDown() override {
    if (d_ != nullptr) ReleaseAll(d_);
    while (gIOState.load() != 0) (*gDriverInterfacePtr).StopIO(gDriverRef, 2, 0);
    gBufferFrameSize.store(kTiraloDefaultBufferFrames);
    shm_unlink(name_.c_str());
    gSegmentName = nullptr;
  }
  virtual AudioServerPlugInHostRef host() { return &kBareHost; }

  OSStatus AddClient(UInt32 id, pid_t pid = 100) {
    AudioServerPlugInClientInfo info{id, pid, 1, nullptr};
    return (*d_)->AddDeviceClient(d_, kTiraloObjectDevice, &info);
  }
  OSStatus RemoveClient(UInt32 id) {
    AudioServerPlugInClientInfo info{id, 0, 1, nullptr};
    return (*d_)->RemoveDeviceClient(d_, kTiraloObjectDevice, &info);
  }
  // One read-input operation of frames for the client into out (resized to fit).
  OSStatus Read(UInt32 clientID, uint32_t frames, std::vector<float>& out) {
    out.assign(size_t(frames) * 2, 12345.0f);  // a value no read ever produces
    return (*d_)->DoIOOperation(d_, kTiraloObjectDevice, kTiraloObjectStream, clientID,
                                kAudioServerPlugInIOOperationReadInput, frames, nullptr, out.data(),
                                nullptr);
  }
  // Waits (polling) until the driver has published a segment, up to timeoutMs.
  bool WaitAttached(int timeoutMs) {
    for (int i = 0; i < timeoutMs; ++i) {
      if (gSharedSegment.load() != nullptr) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return gSharedSegment.load() != nullptr;
  }

  std::string name_;
  AudioServerPlugInDriverRef d_ = nullptr;
};

inline bool AllEqual(const std::vector<float>& v, float left, float right) {
  for (size_t i = 0; i + 1 < v.size(); i += 2)
    if (v[i] != left || v[i + 1] != right) return false;
  return true;
}

inline bool AllFinite(const std::vector<float>& v) {
  for (float f : v)
    if (!std::isfinite(f)) return false;
  return true;
}

}  // namespace tiralo::drivertest
