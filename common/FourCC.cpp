/*
 * Spells a code high byte first; any byte outside printable ASCII gives the signed decimal
 * instead, as -2005 does.
 */
#include "common/FourCC.h"

namespace tiralo {

std::string fourcc_text(uint32_t code) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) {
    char c = char((code >> shift) & 0xFF);
    if (c < 0x20 || c > 0x7E) return std::to_string(int32_t(code));
    s.push_back(c);
  }
  return s;
}

}  // namespace tiralo
