// The run-mode reader: frames from standard input, header validated before any payload byte,
// control payloads into one preallocated 1,600,000-byte buffer, PCM payloads into one
// preallocated 4096-frame block. Runs on the audio thread.
#pragma once
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>

#include "pluginhost/Protocol.h"

namespace tiralo::pluginhost {

class FrameReader {
 public:
  enum class Kind {
    Pcm,        // block() holds frames() interleaved stereo frames; header() the raw header
    Command,    // command() holds a JSON object
    Ignored,    // a control frame that is not a JSON object
    End,        // end of input or a read error, also in the middle of a frame
    BadHeader,  // unknown magic, frame count outside 1..4096, channel count not 2
    Oversized,  // control payload above maxControlBytes
  };

  explicit FrameReader(int fd = 0);

  // Reads one frame.
  Kind next();

  const uint8_t* header() const { return header_; }
  uint32_t frames() const { return frames_; }
  float* block() { return block_.get(); }
  nlohmann::json& command() { return command_; }

 private:
  int fd_;
  uint8_t header_[headerBytes] = {};
  uint32_t frames_ = 0;
  std::unique_ptr<float[]> block_;
  std::unique_ptr<uint8_t[]> commandBytes_;
  nlohmann::json command_;
};

// What a host does with the frames of its run-mode loop.
class FrameHandler {
 public:
  virtual ~FrameHandler() = default;
  // Processes frames interleaved stereo frames in place (on the audio thread).
  virtual void processBlock(float* interleaved, uint32_t frames) = 0;
  // Hands a command object to the main thread.
  virtual void postCommand(nlohmann::json&& command) = 0;
};

// Reads and answers frames until one ends the run; returns that one's kind (End, BadHeader or
// Oversized). A broken output still ends the process with status 0.
FrameReader::Kind serveFrames(FrameReader& reader, FrameOutput& output, FrameHandler& handler);

// Reads and answers frames until the process ends: status 0 at end of input or a broken
// output, fail(2, ...) on a bad header or an oversized command.
[[noreturn]] void runFrameLoop(FrameReader& reader, FrameOutput& output, FrameHandler& handler);

}  // namespace tiralo::pluginhost
