// The built bundle as an audio server meets it: loaded with dlopen, found through its
// factory, reading the machine-wide voice object that a real tiralo-remote-producer feeds.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ProducerProcess.h"
#include "platform/audioserver/PlugInTypes.h"

namespace tiralo::drivertest {
namespace {

using namespace tiralo::plugin;
using namespace std::chrono;

const std::string kBundle = std::string(TIRALO_BIN_DIR) + "/libTiraloRemote.so";
const std::string kProducer = std::string(TIRALO_BIN_DIR) + "/tiralo-remote-producer";

class Bundle : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = dlopen(kBundle.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    auto factory = reinterpret_cast<TiraloPlugInFactory>(dlsym(handle_, "TiraloRemote_Create"));
    ASSERT_NE(factory, nullptr);
    CFUUIDRef type = TiraloCF_UUIDCreateFromBytes(nullptr, kAudioServerPlugInTypeUUID);
    d_ = static_cast<AudioServerPlugInDriverRef>(factory(nullptr, type));
    TiraloCF_Release(type);
    ASSERT_NE(d_, nullptr);
    ASSERT_EQ((*d_)->Initialize(d_, &host_), 0);
  }
  void TearDown() override {
    if (d_ != nullptr) {
      (*d_)->StopIO(d_, 2, 1);
      while ((*d_)->Release(d_) != 0) {
      }
    }
    if (handle_ != nullptr) dlclose(handle_);
  }

  // One IO cycle of 480 frames for client 1.
  std::vector<float> Cycle() {
    std::vector<float> out(960, 9.0f);
    (*d_)->DoIOOperation(d_, 2, 3, 1, kAudioServerPlugInIOOperationReadInput, 480, nullptr,
                         out.data(), nullptr);
    return out;
  }
  static bool Silent(const std::vector<float>& v) {
    for (float f : v)
      if (f != 0.0f) return false;
    return true;
  }
  // Runs paced 10 ms cycles until pred holds for a cycle or timeout; the time it took, or -1.
  template <class Pred>
  long CyclesUntil(Pred pred, milliseconds timeout) {
    auto t0 = steady_clock::now();
    auto next = t0;
    while (steady_clock::now() - t0 < timeout) {
      if (pred(Cycle())) return long(duration_cast<milliseconds>(steady_clock::now() - t0).count());
      next += milliseconds(10);
      std::this_thread::sleep_until(next);
    }
    return -1;
  }

  AudioServerPlugInHostInterface host_{};
  void* handle_ = nullptr;
  AudioServerPlugInDriverRef d_ = nullptr;
};

// Catches a bundle that exports its insides (they would clash in the server's process) or
// whose factory and table do not answer like the device "Tiralo Remote".
TEST_F(Bundle, ExportsOnlyTheFactoryAndNamesItsDevice) {
  EXPECT_EQ(dlsym(handle_, "TiraloDriver_GetPropertyData"), nullptr);
  EXPECT_EQ(dlsym(handle_, "TiraloConsumer_ReadFrames"), nullptr);
  EXPECT_EQ(dlsym(handle_, "TiraloCF_StringCreate"), nullptr);
  uint32_t devices[4] = {}, size = 0;
  AudioObjectPropertyAddress list{kAudioPlugInPropertyDeviceList, kAudioObjectPropertyScopeGlobal,
                                  0};
  ASSERT_EQ((*d_)->GetPropertyData(d_, 1, 0, &list, 0, nullptr, sizeof devices, &size, devices), 0);
  ASSERT_EQ(size, 4u);
  CFStringRef name = nullptr, uid = nullptr;
  AudioObjectPropertyAddress n{kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal, 0};
  AudioObjectPropertyAddress u{kAudioDevicePropertyDeviceUID, kAudioObjectPropertyScopeGlobal, 0};
  ASSERT_EQ((*d_)->GetPropertyData(d_, devices[0], 0, &n, 0, nullptr, 8, &size, &name), 0);
  ASSERT_EQ((*d_)->GetPropertyData(d_, devices[0], 0, &u, 0, nullptr, 8, &size, &uid), 0);
  EXPECT_STREQ(TiraloCF_StringGetCString(name), "Tiralo Remote");
  EXPECT_STREQ(TiraloCF_StringGetCString(uid), "Tiralo_Remote_Audio_Device_UID");
  TiraloCF_Release(name);  // made by the bundle's copy of the string code, released by ours
  TiraloCF_Release(uid);
}

// Catches a device that does not hear a real producer, keeps playing after the producer is
// killed, or stays silent for the next producer that reuses the object.
TEST_F(Bundle, HearsTheProducerFallsSilentOnKillAndHearsTheNextOne) {
  AudioServerPlugInClientInfo client{1, getpid(), 1, nullptr};
  ASSERT_EQ((*d_)->AddDeviceClient(d_, 2, &client), 0);
  ASSERT_EQ((*d_)->StartIO(d_, 2, 1), 0);
  auto tone = [](const std::vector<float>& v) {
    for (size_t i = 0; i < v.size(); i += 2)
      if (v[i] != v[i + 1]) return false;
    return Rms(v) > 0.3;  // a 0.5 sine has an RMS of 0.354
  };

  // Reads begin once the producer has written more than the consumer's margin, so the
  // first read primes a full margin behind the writer.
  ProducerProcess first;
  ASSERT_TRUE(first.Start(kProducer));
  std::this_thread::sleep_for(milliseconds(200));
  long heard = CyclesUntil(tone, milliseconds(3000));
  ASSERT_GE(heard, 0) << "the first producer's tone never arrived";
  // Stays heard: every cycle of the next 300 ms carries the tone.
  EXPECT_EQ(CyclesUntil([&](const std::vector<float>& v) { return !tone(v); }, milliseconds(300)),
            -1);

  first.Kill9();
  long silentAfter = CyclesUntil(Silent, milliseconds(2000));
  ASSERT_GE(silentAfter, 0) << "never fell silent";
  EXPECT_LE(silentAfter, 600);  // the 500 ms heartbeat limit, plus a cycle
  EXPECT_EQ(CyclesUntil([&](const std::vector<float>& v) { return !Silent(v); }, milliseconds(300)),
            -1);  // and stays silent

  ProducerProcess second;
  ASSERT_TRUE(second.Start(kProducer, 440.0));
  std::this_thread::sleep_for(milliseconds(200));
  long again = CyclesUntil(tone, milliseconds(3000));
  EXPECT_GE(again, 0) << "the next producer was not heard";
  EXPECT_EQ(WEXITSTATUS(second.Stop()), 0);
  // The orderly stop withdraws the audio at once (voice flag cleared, blocks silenced).
  EXPECT_GE(CyclesUntil(Silent, milliseconds(200)), 0);
}

}  // namespace
}  // namespace tiralo::drivertest
