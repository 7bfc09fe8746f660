#include "inject/KeyMap.h"

#include "platform/events/EventSystem.h"

namespace tiralo::inject {

const std::map<std::string, uint16_t, std::less<>>& keyCodeByCode() {
  static const std::map<std::string, uint16_t, std::less<>> table = {
      {"KeyA", 0},
      {"KeyS", 1},
      {"KeyD", 2},
      {"KeyF", 3},
      {"KeyH", 4},
      {"KeyG", 5},
      {"KeyZ", 6},
      {"KeyX", 7},
      {"KeyC", 8},
      {"KeyV", 9},
      {"KeyB", 11},
      {"KeyQ", 12},
      {"KeyW", 13},
      {"KeyE", 14},
      {"KeyR", 15},
      {"KeyY", 16},
      {"KeyT", 17},
      {"KeyO", 31},
      {"KeyU", 32},
      {"KeyI", 34},
      {"KeyP", 35},
      {"KeyL", 37},
      {"KeyJ", 38},
      {"KeyK", 40},
      {"KeyN", 45},
      {"KeyM", 46},
      {"Digit1", 18},
      {"Digit2", 19},
      {"Digit3", 20},
      {"Digit4", 21},
      {"Digit6", 22},
      {"Digit5", 23},
      {"Equal", 24},
      {"Digit9", 25},
      {"Digit7", 26},
      {"Minus", 27},
      {"Digit8", 28},
      {"Digit0", 29},
      {"BracketRight", 30},
      {"BracketLeft", 33},
      {"Quote", 39},
      {"Semicolon", 41},
      {"Backslash", 42},
      {"Comma", 43},
      {"Slash", 44},
      {"Period", 47},
      {"Backquote", 50},
      {"IntlBackslash", 10},
      {"IntlRo", 94},
      {"IntlYen", 93},
      {"Enter", 36},
      {"Tab", 48},
      {"Space", 49},
      {"Backspace", 51},
      {"Escape", 53},
      {"Delete", 117},
      {"Insert", 114},
      {"Help", 114},
      {"MetaLeft", 55},
      {"MetaRight", 54},
      {"ShiftLeft", 56},
      {"CapsLock", 57},
      {"AltLeft", 58},
      {"ControlLeft", 59},
      {"ShiftRight", 60},
      {"AltRight", 61},
      {"ControlRight", 62},
      {"Fn", 63},
      {"Home", 115},
      {"PageUp", 116},
      {"End", 119},
      {"PageDown", 121},
      {"ArrowLeft", 123},
      {"ArrowRight", 124},
      {"ArrowDown", 125},
      {"ArrowUp", 126},
      {"F1", 122},
      {"F2", 120},
      {"F3", 99},
      {"F4", 118},
      {"F5", 96},
      {"F6", 97},
      {"F7", 98},
      {"F8", 100},
      {"F9", 101},
      {"F10", 109},
      {"F11", 103},
      {"F12", 111},
      {"F13", 105},
      {"F14", 107},
      {"F15", 113},
      {"F16", 106},
      {"F17", 64},
      {"F18", 79},
      {"F19", 80},
      {"F20", 90},
      {"NumpadDecimal", 65},
      {"NumpadMultiply", 67},
      {"NumpadAdd", 69},
      {"NumLock", 71},
      {"NumpadClear", 71},
      {"NumpadDivide", 75},
      {"NumpadEnter", 76},
      {"NumpadSubtract", 78},
      {"NumpadEqual", 81},
      {"Numpad0", 82},
      {"Numpad1", 83},
      {"Numpad2", 84},
      {"Numpad3", 85},
      {"Numpad4", 86},
      {"Numpad5", 87},
      {"Numpad6", 88},
      {"Numpad7", 89},
      {"Numpad8", 91},
      {"Numpad9", 92},
  };
  return table;
}

const std::map<uint16_t, uint64_t>& modifierFlagByKeyCode() {
  using namespace events::flag;
  static const std::map<uint16_t, uint64_t> table = {
      {55, kCommand},   {54, kCommand}, {56, kShift},   {60, kShift},      {58, kAlternate},
      {61, kAlternate}, {59, kControl}, {62, kControl}, {57, kAlphaShift}, {63, kSecondaryFn},
  };
  return table;
}

std::optional<uint16_t> lookupKeyCode(std::string_view code) {
  const auto& table = keyCodeByCode();
  const auto it = table.find(code);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

std::optional<uint64_t> lookupModifierFlag(uint16_t keyCode) {
  const auto& table = modifierFlagByKeyCode();
  const auto it = table.find(keyCode);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

}  // namespace tiralo::inject
