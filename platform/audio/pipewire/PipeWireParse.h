// Pure rules of the PipeWire backend, with no daemon and no PipeWire types: what the graph's
// texts say (channel positions, default-device JSON, numbers) and which setting wins for a
// node's rate and the graph's cycle. Table-tested on their own.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/audio/AudioObjects.h"

namespace tiralo::audio::pw {

// Key/value pairs of a metadata object for subject 0 (e.g. "settings").
using Settings = std::map<std::string, std::string>;

// "FL" for SPA_AUDIO_CHANNEL_FL; "UNK" for an id PipeWire does not name.
std::string channel_name(uint32_t id);
// The inverse; SPA_AUDIO_CHANNEL_UNKNOWN for a name PipeWire does not know.
uint32_t channel_id(const std::string& name);
// "[ FL FR ]", "FL,FR" or "FL FR" (audio.position) into its names.
std::vector<std::string> parse_position_list(const char* text);
// The "name" member of a default-device value such as {"name":"alsa_input.usb"}; "" if none.
std::string parse_default_name(const std::string& value);
// A whole decimal number; 0 for anything else.
uint32_t parse_uint(const std::string& text);

// A node's channel positions: the negotiated format's, else the Props channelMap, else its
// audio.position, else audio.channels x "AUXn".
std::vector<std::string> node_positions(const std::vector<std::string>& format,
                                        const std::vector<std::string>& channelMap,
                                        const std::vector<std::string>& property,
                                        uint32_t propertyChannels);
// clock.force-rate, else the running node's negotiated rate, else clock.rate, else the
// negotiated rate, else 48000.
double nominal_rate(const Settings& settings, bool running, uint32_t formatRate);
// clock.force-quantum, else clock.quantum, else 1024.
uint32_t quantum(const Settings& settings);
// clock.min-quantum (32) .. clock.max-quantum (2048), widened to the present quantum.
void quantum_range(const Settings& settings, uint32_t& min, uint32_t& max);

// The status for an error the daemon sent about a call on one of our proxies (res < 0).
Status proxy_error_status(int res);
// Whether a node's channel volumes are the ones asked for (within float rounding).
bool volumes_match(const std::vector<float>& have, const std::vector<float>& want);

}  // namespace tiralo::audio::pw
