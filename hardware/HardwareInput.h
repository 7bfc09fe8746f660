// tiralo-hardware-input: captures one input device with up to 32 channels and streams TLHW
// packets on standard output; status lines on standard error. Exit status: 0 after a
// signal or a closed standard output, 1 for every set-up failure, 3 after DEVICE_LOST.
//
// Threads: the main thread (set-up, 50 ms supervision loop, shutdown), the device IO thread
// (InputRenderCallback, lock-free enqueue) and the output queue's writer thread.
#pragma once
#include <atomic>
#include <cstdint>

#include "hardware/DeviceWatch.h"
#include "platform/audio/AudioObjects.h"

namespace tiralo {

constexpr uint32_t kHardwareMaxChannels = 32;
constexpr uint32_t kHardwareMinFramesPerSlice = 64;
constexpr uint32_t kHardwareDefaultFramesPerSlice = 1024;
constexpr uint32_t kHardwareMaxFramesPerSlice = 8192;  // the packet ceiling
constexpr double kHardwareMinRate = 8000;
constexpr double kHardwareMaxRate = 192000;
constexpr double kHardwareFallbackRate = 48000;

// What the render callback renders into: one interleaved buffer.
struct CaptureBufferList {
  uint32_t numberChannels;
  uint32_t dataByteSize;
  float* data;
};

// Shared between the main thread and the render callback. Counters are written by the
// callback only; lastRenderStatus is read only for the WARN line.
struct CaptureContext {
  audio::InputUnit* unit;
  uint32_t channels;
  uint32_t sampleRate;
  float* samples;  // 4 x channels x the largest framesPerSlice bytes
  CaptureBufferList* bufferList;
  // Blocks above this are rejected. The supervision loop raises it when the device's
  // largest cycle grows (never above what samples holds).
  std::atomic<uint32_t> framesPerSlice;
  // Frames per packet; a larger block goes out as several packets. 0: one packet per block.
  uint32_t packetFrames;
  std::atomic<uint64_t> renderFailures;
  std::atomic<uint64_t> renderSuccesses;
  std::atomic<uint64_t> rejectedBlocks;
  std::atomic<int32_t> lastRenderStatus;
};

// 1 while capturing; cleared by sig_handler. Lock-free, so the handler may store to it.
extern std::atomic<int32_t> g_running;
static_assert(std::atomic<int32_t>::is_always_lock_free);

void sig_handler(int signo);
// SIGINT and SIGTERM to sig_handler, SIGPIPE ignored. False on failure.
[[nodiscard]] bool install_signal_handlers();

// 1 only when the liveness property reads successfully and is non-zero.
[[nodiscard]] int device_is_alive(audio::AudioSystem& sys, audio::ObjectID device);

// The input callback (device IO thread): no allocation, lock or system call.
void InputRenderCallback(void* refCon, const audio::RenderCycle& cycle, uint32_t frames);

// The device the argument names (empty or "default": the default input device; a number:
// that object ID; else an exact unique ID, else a case-insensitive part of a name), or 0.
// Writes the "was not found" line when an argument matched nothing.
[[nodiscard]] audio::ObjectID tiralo_hardware_choose_device(audio::AudioSystem& sys,
                                                            const char* argument);

// Sets up capture on the device, runs until a signal, a closed output or a lost device,
// stops, and returns the exit status.
[[nodiscard]] int capture_device(audio::AudioSystem& sys, audio::ObjectID device);

// The whole program on the given audio system; returns the exit status.
[[nodiscard]] int tiralo_hardware_input_main(int argc, char** argv, audio::AudioSystem& sys);

}  // namespace tiralo
