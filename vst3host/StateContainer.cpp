/*
 * Writes and splits the state container: a magic word, then each part as a little-endian 32-bit
 * length followed by its bytes.
 */
#include "vst3host/StateContainer.h"

namespace tiralo::vst3 {
namespace {

void put32(std::vector<uint8_t>& out, uint32_t v) {
  // Lowest byte first, so 0x01020304 is appended as 04 03 02 01.
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

std::vector<uint8_t> buildStateContainer(const std::vector<uint8_t>& component,
                                         const std::vector<uint8_t>& controller) {
  std::vector<uint8_t> out;
  out.reserve(12 + component.size() + controller.size());
  put32(out, kStateMagic);
  put32(out, uint32_t(component.size()));
  out.insert(out.end(), component.begin(), component.end());
  put32(out, uint32_t(controller.size()));
  out.insert(out.end(), controller.begin(), controller.end());
  return out;
}

StateParse parseStateContainer(const std::vector<uint8_t>& bytes, StateParts& parts) {
  if (bytes.size() < 12) return StateParse::Unreadable;
  const uint64_t c = get32(bytes.data() + 4);
  // The lengths are held in 64 bits, so c + 12 cannot wrap. With 20 bytes and c = 4, the
  // controller length sits at offset 12, and k may be at most 4.
  if (get32(bytes.data()) != kStateMagic || bytes.size() < c + 12) return StateParse::Foreign;
  const uint64_t k = get32(bytes.data() + 8 + c);
  if (bytes.size() < c + k + 12) return StateParse::Truncated;
  // The parts point into bytes, so they stay valid only while bytes lives unchanged.
  parts.component = bytes.data() + 8;
  parts.componentSize = uint32_t(c);
  parts.controller = bytes.data() + 12 + c;
  parts.controllerSize = uint32_t(k);
  return StateParse::Ok;
}

}  // namespace tiralo::vst3
