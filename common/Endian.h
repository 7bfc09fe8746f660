// Little-endian encode/decode for wire formats, independent of host byte order.
#pragma once
#include <cstdint>
#include <cstring>

namespace tiralo {

// Byte 0 gets the low eight bits and byte 1 the high, so 0x1234 is stored as 34 12.
inline void put_le16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void put_le64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
// The bytes are promoted to int before the shift, so p[1] << 8 cannot overflow for any byte value.
inline uint16_t get_le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t get_le32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t get_le64(const uint8_t* p) {
  return uint64_t(get_le32(p)) | (uint64_t(get_le32(p + 4)) << 32);
}
// memcpy moves the float's bit pattern into an integer without an aliasing cast, and get_le_f32
// reverses it.
inline void put_le_f32(uint8_t* p, float f) {
  uint32_t v;
  std::memcpy(&v, &f, 4);
  put_le32(p, v);
}
inline float get_le_f32(const uint8_t* p) {
  uint32_t v = get_le32(p);
  float f;
  std::memcpy(&f, &v, 4);
  return f;
}

}  // namespace tiralo
