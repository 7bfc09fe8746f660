// Watch mode under ThreadSanitizer and a burst of hot-plugging: the notification thread
// refreshes the watched list while events for the new devices keep coming and the main
// thread ends the watch. Every plug must reach the output, every rate change of a freshly
// plugged device too (its listener is in place before the device is announced).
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

// Catches data races on the watched list and between listeners, and listeners not on a
// new device before it is announced (rate lines missing).
TEST(RatectlWatchTsan, HotPlugBurst) {
  constexpr int kPlugs = 60;
  std::string events;
  for (int i = 0; i < kPlugs; ++i) {
    int id = 100 + i, t = 50 + i * 6;
    events += (i ? "," : "") + std::string("{\"atMs\": ") + std::to_string(t) +
              ", \"kind\": \"addDevice\", \"device\": {\"id\": " + std::to_string(id) +
              ", \"input\": {\"streams\": [1]}}},";
    events += "{\"atMs\": " + std::to_string(t + 1) +
              ", \"kind\": \"setNominalRate\", \"device\": " + std::to_string(id) +
              ", \"rate\": 44100},";
    events += "{\"atMs\": " + std::to_string(t + 3) +
              ", \"kind\": \"removeDevice\", \"device\": " + std::to_string(id) + "}";
  }
  std::string json = R"({"devices": [{"id": 40, "input": {"streams": [2]}}], "events": [)" +
                     events + "]}";
  std::string error;
  auto sys = audio::sim_audio_system_from_json(json, error);
  ASSERT_TRUE(sys) << error;

  CapturedStdout out;
  std::thread watcher([&] { watch_devices(*sys); });
  // Let the burst play out (slowly on a busy machine), then end the watch as a signal would.
  out.waitFor(
      [&](const std::string& t) {
        return count(t, "\"reason\": \"devices\"") >= size_t(2 * kPlugs) &&
               count(t, "\"reason\": \"rate\"") >= size_t(kPlugs);
      },
      std::chrono::seconds(30));
  watch_signal_handler(SIGTERM);
  watcher.join();
  std::string text = out.finish();

  EXPECT_EQ(text.rfind("{\"status\": \"watching\"}\n", 0), 0u) << text;
  EXPECT_EQ(count(text, "\"reason\": \"devices\""), size_t(2 * kPlugs));
  EXPECT_EQ(count(text, "\"reason\": \"rate\""), size_t(kPlugs));
  EXPECT_EQ(g_watchedDevices, nullptr);
  EXPECT_EQ(g_watchedDeviceCount, 0u);
}

}  // namespace
