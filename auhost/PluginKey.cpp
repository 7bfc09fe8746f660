/*
 * Builds and reads plugin keys. fnv1a64 hashes a URI byte by byte, pluginKey formats the type and
 * the two hash halves as 24 hex digits, and parseKey reads such digits back into three words.
 */
#include "auhost/PluginKey.h"

#include <cstdio>

namespace tiralo::auhost {

uint64_t fnv1a64(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

std::string pluginKey(uint32_t type, uint32_t subtype, uint32_t manufacturer) {
  char text[25];
  // Each word is zero-padded to eight lowercase digits; the buffer holds the 24 digits and the
  // NUL.
  std::snprintf(text, sizeof text, "%08x%08x%08x", type, subtype, manufacturer);
  return text;
}

std::string pluginKey(const effects::EffectInfo& info) {
  const uint64_t h = fnv1a64(info.id);
  return pluginKey(info.type == effects::EffectType::MusicEffect ? kTypeMusicEffect : kTypeEffect,
                   uint32_t(h >> 32), uint32_t(h));
}

std::optional<KeyParts> parseKey(std::string_view key) {
  if (key.size() != 24) return std::nullopt;
  uint32_t words[3] = {};
  for (size_t i = 0; i < 24; ++i) {
    const char c = key[i];
    uint32_t d;
    if (c >= '0' && c <= '9')
      d = uint32_t(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = uint32_t(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = uint32_t(c - 'A' + 10);
    else
      return std::nullopt;
    // Each digit shifts four bits into its word, so eight digits fill it exactly: "00000010" gives
    // 16.
    words[i / 8] = words[i / 8] << 4 | d;
  }
  if (words[0] != kTypeEffect && words[0] != kTypeMusicEffect) return std::nullopt;
  return KeyParts{words[0], words[1], words[2]};
}

}  // namespace tiralo::auhost
