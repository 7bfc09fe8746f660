// The audio object services on a live PipeWire graph.
//
// Devices are the graph's Audio/Source and Audio/Sink nodes (Audio/Duplex counts as both).
// A device's ID is the node's object.serial: never reused by the daemon, the same in every
// client of the session (so an ID that ratectl lists names the same node for
// tiralo-hardware-input), and never 0 or 1. UID = node.name; name = node.description, else
// node.name. A source has input channels, a sink output channels; a sink's monitor is not
// an input. Defaults come from the "default" metadata, rates from the "settings" metadata
// (see docs/pipewire.md for why a rate change is clock.force-rate).
//
// Threading: one pw_thread_loop thread (the notification thread) receives every graph
// event and calls the property listeners; the public methods take the thread loop's
// (recursive) lock, so a listener may call back in. An input unit's capture stream runs its
// process callback on PipeWire's data thread (RT_PROCESS): it touches only the unit's
// preallocated state, never the lock. Units must be destroyed before their system.
#pragma once
#include <memory>
#include <string>

#include "platform/audio/AudioObjects.h"

namespace tiralo::audio {

// Connects to the PipeWire daemon of this environment (XDG_RUNTIME_DIR /
// PIPEWIRE_RUNTIME_DIR, PIPEWIRE_REMOTE) and waits until the initial graph is known.
// Returns null with a reason in error when no PipeWire is running.
std::unique_ptr<AudioSystem> pipewire_audio_system_connect(std::string& error);

// The same for a caller that waits for the daemon: returns a system even when no daemon
// answers now (error then says why), and whenever the connection is lost reconnects every
// 250 ms. Until then every read fails with kNotRunning; losing and regaining the connection
// are announced to the device-list listeners. Null only when the client itself cannot start.
std::unique_ptr<AudioSystem> pipewire_audio_system_keep_connecting(std::string& error);

}  // namespace tiralo::audio
