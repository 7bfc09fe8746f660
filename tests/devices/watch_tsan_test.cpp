// Watch mode under ThreadSanitizer and a burst of hot-plugging: the notification thread
// refreshes the watched list while events for the new devices keep coming and the main
// thread ends the watch. Every plug must reach the output, and every rate change of a
// freshly plugged device too: the world notifies in order, so its listener is in place by
// the time its rate changes.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "devices/Ratectl.h"
#include "platform/audio/sim/SimAudioSystem.h"

using namespace tiralo;

namespace {

// Standard output into a pipe, read on a thread, restored afterwards.
class CapturedStdout {
 public:
  CapturedStdout() {
    std::fflush(stdout);
    saved_ = dup(1);
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    dup2(fds[1], 1);
    close(fds[1]);
    reader_ = std::thread([this, rd = fds[0]] {
      char buf[4096];
      ssize_t n;
      while ((n = read(rd, buf, sizeof buf)) > 0) {
        std::lock_guard<std::mutex> lock(mu_);
        text_.append(buf, size_t(n));
        cv_.notify_all();
      }
      close(rd);
    });
  }
  // Waits until the text so far satisfies done, or the deadline passes.
  void waitFor(const std::function<bool(const std::string&)>& done, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, limit, [&] { return done(text_); });
  }
  std::string finish() {
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    reader_.join();
    return text_;
  }

 private:
  int saved_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

size_t count(const std::string& text, const std::string& line) {
  size_t n = 0;
  for (size_t pos = text.find(line); pos != std::string::npos; pos = text.find(line, pos + 1)) ++n;
  return n;
}

audio::Status plug(audio::SimAudioSystem& sys, int id) {
  audio::ScenarioDeviceConfig device;
  device.id = audio::ObjectID(id);
  device.inputStreams = {1};
  return sys.addDevice(std::make_shared<audio::ScenarioDevice>(device));
}

// Catches data races on the watched list, between listeners and with the end of the watch;
// listeners not on a new device once it is announced (rate lines missing); lost plugs.
TEST(RatectlWatchTsan, HotPlugBurst) {
  constexpr int kStepped = 40, kBurst = 200, kLast = 50;
  const std::string devicesLine = "\"reason\": \"devices\"", rateLine = "\"reason\": \"rate\"";
  std::string error;
  auto sys = audio::sim_audio_system_from_json(
      R"({"devices": [{"id": 40, "input": {"streams": [2]}}]})", error);
  ASSERT_TRUE(sys) << error;

  CapturedStdout out;
  int watchStatus = -1;
  std::thread watcher([&] { watchStatus = watch_devices(*sys); });
  const auto limit = std::chrono::seconds(60);
  out.waitFor([](const std::string& t) { return !t.empty(); }, limit);

  // Stepped: each rate change comes after the plug was announced, so each must be reported.
  for (int i = 0; i < kStepped; ++i) {
    ASSERT_EQ(plug(*sys, 100 + i), 0);
    out.waitFor([&](const std::string& t) { return count(t, devicesLine) >= size_t(i + 1); },
                limit);
    ASSERT_EQ(sys->setNominalSampleRate(100 + i, 44100), 0);
    out.waitFor([&](const std::string& t) { return count(t, rateLine) >= size_t(i + 1); }, limit);
  }
  for (int i = 0; i < kStepped; ++i) ASSERT_EQ(sys->removeDevice(100 + i), 0);

  // Burst: the world runs ahead of the notifications; every plug and unplug is still
  // announced, rate changes of devices already gone by their refresh are not.
  for (int i = 0; i < kBurst; ++i) {
    ASSERT_EQ(plug(*sys, 1000 + i), 0);
    ASSERT_EQ(sys->setNominalSampleRate(1000 + i, 44100), 0);
    ASSERT_EQ(sys->removeDevice(1000 + i), 0);
  }
  const size_t announced = size_t(2 * (kStepped + kBurst));
  out.waitFor([&](const std::string& t) { return count(t, devicesLine) >= announced; }, limit);

  // The end of the watch while plugs are still being announced.
  for (int i = 0; i < kLast; ++i) ASSERT_EQ(plug(*sys, 5000 + i), 0);
  watch_signal_handler(SIGTERM);
  watcher.join();
  EXPECT_EQ(watchStatus, 0);
  std::string text = out.finish();

  EXPECT_EQ(text.rfind("{\"status\": \"watching\"}\n", 0), 0u) << text.substr(0, 200);
  size_t devices = count(text, devicesLine), rates = count(text, rateLine);
  EXPECT_GE(devices, announced);
  EXPECT_LE(devices, announced + kLast);
  EXPECT_GE(rates, size_t(kStepped));
  EXPECT_LE(rates, size_t(kStepped + kBurst));
  // Nothing but whole event lines after the ready line.
  EXPECT_EQ(count(text, "\n"), 1 + devices + rates);
  EXPECT_EQ(g_watchedDevices, nullptr);
  EXPECT_EQ(g_watchedDeviceCount, 0u);
}

}  // namespace
