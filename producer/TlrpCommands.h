// The TLRP command stream that the host application writes to tiralo-remote-producer: a
// 12-byte header (magic "TLRP", command, payload length; little-endian) and the payload. The
// one encoder of the stream, beside its reader (RemoteProducer.cpp); tools and tests build
// their commands with it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/Endian.h"

namespace tiralo::tlrp {

inline constexpr uint32_t kMagic = 0x544C5250u;  // "TLRP"
inline constexpr uint32_t kWriteFrames = 1;
inline constexpr uint32_t kSetVoiceActive = 2;
inline constexpr uint32_t kStop = 3;
inline constexpr uint32_t kHeaderBytes = 12;
inline constexpr uint32_t kWriteFramesFixedBytes = 8;  // frameCount, voice flag
inline constexpr uint32_t kBytesPerFrame = 8;          // stereo float32

inline std::string Le32(uint32_t v) {
  std::string s(4, '\0');
  put_le32(reinterpret_cast<uint8_t*>(s.data()), v);
  return s;
}

// A header alone; magic and payloadBytes as given (tests send malformed ones on purpose).
inline std::string Header(uint32_t command, uint32_t payloadBytes, uint32_t magic = kMagic) {
  return Le32(magic) + Le32(command) + Le32(payloadBytes);
}

// WRITE_FRAMES of `frames` interleaved stereo frames. payloadBytes < 0: the exact size.
inline std::string WriteFrames(const float* interleaved, uint32_t frames, uint32_t voice,
                               int64_t payloadBytes = -1) {
  const uint32_t exact = kWriteFramesFixedBytes + kBytesPerFrame * frames;
  std::string s = Header(kWriteFrames, payloadBytes >= 0 ? uint32_t(payloadBytes) : exact);
  s += Le32(frames);
  s += Le32(voice);
  const size_t first = s.size();
  s.resize(first + size_t(frames) * kBytesPerFrame);
  auto* p = reinterpret_cast<uint8_t*>(s.data()) + first;
  for (size_t i = 0; i < size_t(frames) * 2; ++i) put_le_f32(p + 4 * i, interleaved[i]);
  return s;
}
inline std::string WriteFrames(const std::vector<float>& interleaved, uint32_t voice,
                               int64_t payloadBytes = -1) {
  return WriteFrames(interleaved.data(), uint32_t(interleaved.size() / 2), voice, payloadBytes);
}

inline std::string SetVoiceActive(uint32_t flag) { return Header(kSetVoiceActive, 4) + Le32(flag); }
inline std::string Stop() { return Header(kStop, 0); }
// A command the reader does not know, with payloadBytes filler bytes.
inline std::string Unknown(uint32_t command, uint32_t payloadBytes) {
  return Header(command, payloadBytes) + std::string(payloadBytes, '\x5A');
}

}  // namespace tiralo::tlrp
