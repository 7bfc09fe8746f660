// Builders for the TLRP command stream the host application writes to the producer.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/Endian.h"

namespace tlrp {

inline std::string Le32(uint32_t v) {
  std::string s(4, '\0');
  tiralo::put_le32(reinterpret_cast<uint8_t*>(s.data()), v);
  return s;
}

inline std::string Header(uint32_t command, uint32_t payloadBytes, uint32_t magic = 0x544C5250u) {
  return Le32(magic) + Le32(command) + Le32(payloadBytes);
}

// frames: interleaved stereo. payloadBytes defaults to the exact size.
inline std::string WriteFrames(const std::vector<float>& frames, uint32_t voice,
                               int64_t payloadBytes = -1) {
  const uint32_t count = uint32_t(frames.size() / 2);
  const uint32_t payload = payloadBytes >= 0 ? uint32_t(payloadBytes) : 8 + 8 * count;
  std::string s = Header(1, payload) + Le32(count) + Le32(voice);
  for (float f : frames) {
    std::string b(4, '\0');
    tiralo::put_le_f32(reinterpret_cast<uint8_t*>(b.data()), f);
    s += b;
  }
  return s;
}

inline std::string SetVoiceActive(uint32_t flag) { return Header(2, 4) + Le32(flag); }
inline std::string Stop() { return Header(3, 0); }
inline std::string Unknown(uint32_t command, uint32_t payloadBytes) {
  return Header(command, payloadBytes) + std::string(payloadBytes, '\x5A');
}

// Frame i carries (base + i, -(base + i)).
inline std::vector<float> Ramp(uint32_t frames, float base) {
  std::vector<float> v(size_t(frames) * 2);
  for (uint32_t i = 0; i < frames; ++i) {
    v[2 * i] = base + float(i);
    v[2 * i + 1] = -(base + float(i));
  }
  return v;
}

}  // namespace tlrp
