// Text read from devices, cut to the sizes of the fixed buffers the utility reads into.
#pragma once
#include <cstddef>
#include <string>

#include "platform/audio/AudioObjects.h"

namespace tiralo {

// Longest name, UID and channel name kept, in bytes (buffers of 256 and 128 with the NUL).
constexpr size_t kDeviceTextMax = 255;
constexpr size_t kChannelNameMax = 127;

// Cuts text to at most maxBytes, never inside a UTF-8 sequence, so the JSON stays valid UTF-8.
void cap_utf8(std::string& text, size_t maxBytes);

// Device name and UID, empty when unreadable.
std::string read_device_name(audio::AudioSystem& sys, audio::ObjectID device);
std::string read_device_uid(audio::AudioSystem& sys, audio::ObjectID device);

}  // namespace tiralo
