/*
 * Tests the key table that maps key names to 16-bit codes, and the table that maps codes to
 * modifier flags. The published list is parsed at run time and compared entry by entry with both
 * the lookup function and the map's size. Further checks look at names that must not match, names
 * that share a code, and the exact flag each modifier key has.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "inject/KeyMap.h"
#include "platform/events/EventSystem.h"

namespace tiralo::inject {
namespace {

// The key table as published, row by row: name code name code ...
const char* kPublished = R"(
KeyA 0 KeyS 1 KeyD 2 KeyF 3 KeyH 4 KeyG 5 KeyZ 6 KeyX 7 KeyC 8 KeyV 9 KeyB 11 KeyQ 12 KeyW 13
KeyE 14 KeyR 15 KeyY 16 KeyT 17 KeyO 31 KeyU 32 KeyI 34 KeyP 35 KeyL 37 KeyJ 38 KeyK 40 KeyN 45
KeyM 46 Digit1 18 Digit2 19 Digit3 20 Digit4 21 Digit6 22 Digit5 23 Equal 24 Digit9 25 Digit7 26
Minus 27 Digit8 28 Digit0 29 BracketRight 30 BracketLeft 33 Quote 39 Semicolon 41 Backslash 42
Comma 43 Slash 44 Period 47 Backquote 50 IntlBackslash 10 IntlRo 94 IntlYen 93 Enter 36 Tab 48
Space 49 Backspace 51 Escape 53 Delete 117 Insert 114 Help 114 MetaLeft 55 MetaRight 54
ShiftLeft 56 CapsLock 57 AltLeft 58 ControlLeft 59 ShiftRight 60 AltRight 61 ControlRight 62
Fn 63 Home 115 PageUp 116 End 119 PageDown 121 ArrowLeft 123 ArrowRight 124 ArrowDown 125
ArrowUp 126 F1 122 F2 120 F3 99 F4 118 F5 96 F6 97 F7 98 F8 100 F9 101 F10 109 F11 103 F12 111
F13 105 F14 107 F15 113 F16 106 F17 64 F18 79 F19 80 F20 90 NumpadDecimal 65 NumpadMultiply 67
NumpadAdd 69 NumLock 71 NumpadClear 71 NumpadDivide 75 NumpadEnter 76 NumpadSubtract 78
NumpadEqual 81 Numpad0 82 Numpad1 83 Numpad2 84 Numpad3 85 Numpad4 86 Numpad5 87 Numpad6 88
Numpad7 89 Numpad8 91 Numpad9 92)";

// Catches a missing, extra or mistyped entry of the key table.
TEST(KeyMap, EveryPublishedNameAndCode) {
  std::istringstream in(kPublished);
  std::string name;
  int code;
  size_t count = 0;
  // Reading stops at the end of the text or at the first code that is not a number, so a mistyped
  // code cuts the loop short and the count check below fails.
  while (in >> name >> code) {
    ++count;
    EXPECT_EQ(lookupKeyCode(name), std::optional<uint16_t>(code)) << name;
  }
  // There are 115 name and code pairs in the published text.
  EXPECT_EQ(count, 115u);
  // Insert/Help and NumLock/NumpadClear share codes, so a map keyed by code would hold only 113
  // entries; equal sizes mean the map has no names beyond the list.
  EXPECT_EQ(keyCodeByCode().size(), count);
}

// Catches loose matching: other cases, neighbours of the set, and the shared pairs.
TEST(KeyMap, ExactNamesAndSharedPairs) {
  // The names cover other letter cases, the empty string, a leading space, and names just past the
  // ends of the set.
  for (const char* name :
       {"keya", "KEYA", "F21", "F24", "Numpad10", "", " KeyA", "OSLeft", "NumpadComma", "Power"})
    EXPECT_FALSE(lookupKeyCode(name)) << name;
  EXPECT_EQ(lookupKeyCode("Insert"), lookupKeyCode("Help"));
  EXPECT_EQ(lookupKeyCode("NumLock"), lookupKeyCode("NumpadClear"));
}

// Catches a modifier key with the wrong flag, or a plain key taken for a modifier.
TEST(KeyMap, ModifierFlags) {
  using namespace events::flag;
  const std::pair<const char*, uint64_t> mods[] = {
      {"MetaLeft", 0x100000},   {"MetaRight", 0x100000},   {"ShiftLeft", 0x20000},
      {"ShiftRight", 0x20000},  {"AltLeft", 0x80000},      {"AltRight", 0x80000},
      {"ControlLeft", 0x40000}, {"ControlRight", 0x40000}, {"CapsLock", 0x10000},
      {"Fn", 0x800000}};
  // The expected flags are literals rather than the named constants, so a wrong constant is caught
  // here too.
  for (const auto& [name, flag] : mods)
    EXPECT_EQ(lookupModifierFlag(*lookupKeyCode(name)), std::optional<uint64_t>(flag)) << name;
  EXPECT_EQ(modifierFlagByKeyCode().size(), 10u);
  // Every key in the table must have a flag exactly when it appears in mods; a plain key that gets
  // a flag fails here.
  for (const auto& [name, code] : keyCodeByCode()) {
    const bool isModifier = std::any_of(std::begin(mods), std::end(mods),
                                        [&n = name](const auto& m) { return n == m.first; });
    EXPECT_EQ(lookupModifierFlag(code).has_value(), isModifier) << name;
  }
  // The six named constants together must equal this literal mask.
  EXPECT_EQ(kShift | kControl | kAlternate | kCommand | kAlphaShift | kSecondaryFn, 0x9f0000u);
}

}  // namespace
}  // namespace tiralo::inject
