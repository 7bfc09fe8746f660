// The key table: W3C UI Events code names (physical key positions) to the host platform's
// virtual key codes, and the modifier keys' flags. Backends translate these codes further.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tiralo::inject {

// 115 names; "Insert"/"Help" and "NumLock"/"NumpadClear" share a code. Matching is exact
// (case matters).
const std::map<std::string, uint16_t, std::less<>>& keyCodeByCode();
// The 10 modifier keys' virtual key codes to their event flags.
const std::map<uint16_t, uint64_t>& modifierFlagByKeyCode();

std::optional<uint16_t> lookupKeyCode(std::string_view code);
std::optional<uint64_t> lookupModifierFlag(uint16_t keyCode);

}  // namespace tiralo::inject
