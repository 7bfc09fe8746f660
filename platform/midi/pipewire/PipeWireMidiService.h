// The MIDI service on PipeWire: one filter node "Tiralo" (media class Midi/Source) with one
// "8 bit raw midi" output port per source, so JACK applications list the sources as
// Tiralo:<name>. Messages cross from the player to the graph's data thread through a
// lock-free ring and go out in the cycle in which they fall due, at their sample offset.
#pragma once
#include <cstdint>
#include <memory>

#include "platform/midi/MidiService.h"

namespace tiralo::midi {

// Sample offset within a cycle that starts at cycleStart (ns) and lasts cycleNs for
// `samples` samples; a time before the cycle goes at offset 0.
inline uint32_t cycle_offset(uint64_t due, uint64_t cycleStart, uint64_t cycleNs,
                             uint32_t samples) {
  if (due <= cycleStart || cycleNs == 0 || samples == 0) return 0;
  const uint64_t offset = uint64_t((unsigned __int128)(due - cycleStart) * samples / cycleNs);
  return offset >= samples ? samples - 1 : uint32_t(offset);
}

// Creates the service; nothing connects until createClient.
std::unique_ptr<MidiService> pipewire_midi_service();

}  // namespace tiralo::midi
