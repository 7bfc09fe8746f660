// The capture path under ThreadSanitizer: the IO thread's callback, the supervision loop on
// another thread and the output queue's writer, through a whole run on the stand-in system.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "hardware/HardwareInput.h"
#include "packet/HardwareOutput.h"
#include "platform/audio/sim/SimAudioSystem.h"

namespace tiralo {
namespace {

using namespace std::chrono_literals;

std::string world(const std::string& ioFaults) {
  return R"({"devices": [{"id": 40, "name": "USB Audio CODEC", "input": {"streams": [2],
      "bufferFrames": 64, "signals": [{"frequency": 440, "amplitude": 0.5}]},
      "ioFaults": [)" +
         ioFaults + R"(]}], "defaultInput": 40})";
}

// Runs capture on a thread as main would; stop() (if given) runs after `after`.
int run_capture(const std::string& json, int fd, std::chrono::milliseconds after, void (*stop)()) {
  std::string error;
  auto sys = audio::sim_audio_system_from_json(json, error);
  EXPECT_TRUE(sys) << error;
  if (!sys) return -1;
  g_running.store(1);
  tiralo_hardware_output_set_fd(fd);
  int status = -1;
  std::thread main([&] { status = capture_device(*sys, 40); });
  if (stop) {
    std::this_thread::sleep_for(after);
    stop();
  }
  main.join();
  tiralo_hardware_output_set_fd(1);
  return status;
}

// Catches data races between the callback's counters, the supervision loop and the writer
// during a run stopped by a signal.
TEST(CaptureTsan, SignalledRunIsRaceFree) {
  int fd = open("/dev/null", O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(run_capture(world(""), fd, 500ms, [] { sig_handler(SIGTERM); }), 0);
  close(fd);
}

// Catches races on the failure counters and last status while renders fail until DEVICE_LOST.
TEST(CaptureTsan, FailingRendersEndInDeviceLostRaceFree) {
  int fd = open("/dev/null", O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(
      run_capture(world(R"({"kind": "renderFails", "atMs": 100, "status": -1})"), fd, 0ms, nullptr),
      3);
  close(fd);
}

// Catches races when the writer gives up on a closed reader while callbacks keep enqueueing.
TEST(CaptureTsan, ClosedReaderStopsRaceFree) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  EXPECT_EQ(run_capture(world(""), fds[1], 0ms, nullptr), 0);
  close(fds[1]);
}

}  // namespace
}  // namespace tiralo
