// The plug-in host stdio protocol shared by the plug-in host programs: 16-byte frame headers,
// control frames carrying one JSON object, PCM frames of interleaved stereo float32, status
// lines on standard error and the exit statuses. Independent of any plug-in format.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace tiralo::pluginhost {

constexpr uint32_t controlMagic = 0x31435054;  // "TPC1"
constexpr uint32_t pcmMagic = 0x31485054;      // "TPH1"
constexpr size_t headerBytes = 16;
constexpr uint32_t maxFrames = 4096;
constexpr uint32_t channelCount = 2;
constexpr uint32_t maxControlBytes = 1600000;

// Exit statuses of the plug-in hosts.
constexpr int kExitNormal = 0;
constexpr int kExitProtocol = 2;     // bad command line, oversized command, bad frame header
constexpr int kExitNotLoadable = 4;  // effect not found, not loadable, not initialised
constexpr int kExitRefused = 5;      // format refused, not activated, audio not taken

struct FrameHeader {
  uint32_t magic = 0;
  uint32_t word1 = 0;
  uint32_t word2 = 0;  // control: payload bytes; PCM: frame count
  uint32_t word3 = 0;  // PCM: channel count

  static FrameHeader decode(const uint8_t bytes[headerBytes]);
  void encode(uint8_t bytes[headerBytes]) const;
};

// Transfers exactly n bytes, repeating partial transfers and calls interrupted by a signal.
// False on any other failure and on end of input before n bytes.
bool readAll(int fd, void* buffer, size_t n);
bool writeAll(int fd, const void* buffer, size_t n);

// One status line on standard error, flushed at once; takes no lock.
void note(const std::string& line);
// "ERROR " + message, then the process ends at once with code: no clean-up, no more output.
[[noreturn]] void fail(int code, const std::string& message);
// The orderly end of run mode: input ended or output broke. Status 0, silently.
[[noreturn]] void endRun();

// Compact JSON text of an object; false when it cannot be serialised (invalid UTF-8).
bool serialize(const nlohmann::json& object, std::string& out);

// Standard output of run mode. One lock is held for each whole frame, so frames written by
// the audio thread (replies) and the main thread (events) never interleave. A failed write
// ends the process with status 0.
class FrameOutput {
 public:
  explicit FrameOutput(int fd = 1) : fd_(fd) {}
  // A PCM reply: the received header bytes unchanged, then frames * 8 bytes of samples.
  void writePcm(const uint8_t header[headerBytes], const void* samples, size_t bytes);
  // A control frame ("TPC1", 0, length, 0) carrying the compact JSON of event. Nothing is
  // written when the event cannot be serialised; returns whether it was written.
  bool sendEvent(const nlohmann::json& event);

 private:
  void writeLocked(const void* a, size_t an, const void* b, size_t bn);
  int fd_;
  std::mutex lock_;
};

}  // namespace tiralo::pluginhost
