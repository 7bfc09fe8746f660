// Plugin keys of tiralo-plugin-host: type, subtype and manufacturer as 24 lowercase hex digits.
// On LV2 subtype and manufacturer are the high and low halves of the FNV-1a 64-bit hash of the
// plug-in URI. The host application stores keys, so the hash must never change.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/effects/EffectService.h"

namespace tiralo::auhost {

constexpr uint32_t kTypeEffect = 0x61756678;       // 'aufx'
constexpr uint32_t kTypeMusicEffect = 0x61756D66;  // 'aumf'

// FNV-1a, 64 bits: offset basis 0xcbf29ce484222325, prime 0x100000001b3, over the bytes.
uint64_t fnv1a64(std::string_view bytes);

std::string pluginKey(uint32_t type, uint32_t subtype, uint32_t manufacturer);
std::string pluginKey(const effects::EffectInfo& info);

struct KeyParts {
  uint32_t type = 0, subtype = 0, manufacturer = 0;
  uint64_t hash() const { return uint64_t(subtype) << 32 | manufacturer; }
};
// Exactly 24 hex digits (either case) whose type is 'aufx' or 'aumf'; anything else is none.
std::optional<KeyParts> parseKey(std::string_view key);

}  // namespace tiralo::auhost
