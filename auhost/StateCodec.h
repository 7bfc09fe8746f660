// The full state as text: a dictionary with string keys, serialised as a binary property list
// (version 1.0, "bplist00"), then standard base64. Numbers are reals, plug-in data is data.
#pragma once
#include <optional>
#include <string>

#include "platform/effects/EffectService.h"

namespace tiralo::auhost {

// Empty when the dictionary cannot be serialised.
std::string encodeState(const effects::FullState& state);
// None unless the text is strict base64 of a binary property list holding a dictionary, with
// no NUL character in any of its strings. Values other than numbers and data are left out.
std::optional<effects::FullState> decodeState(const std::string& text);

}  // namespace tiralo::auhost
