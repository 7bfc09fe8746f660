// Audio buffer lists as the platform hands them to IO procedures and capture callbacks:
// a count of buffers, each with its channel count, byte size and float32 samples.
#pragma once
#include <cstdint>

namespace tiralo::audio {

struct AudioBuffer {
  uint32_t numberChannels = 0;  // interleaved channels in this buffer
  uint32_t dataByteSize = 0;
  void* data = nullptr;  // float32 samples; may be null
};

// A view: the buffers belong to whoever delivers the list, valid for the callback only.
struct AudioBufferList {
  uint32_t numberBuffers = 0;
  AudioBuffer* buffers = nullptr;
};

}  // namespace tiralo::audio
