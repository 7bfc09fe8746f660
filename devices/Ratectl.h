// ratectl: lists, watches and configures the machine's audio devices for the host
// application. Plain function module with process-wide watch state; every job returns the
// program's exit status. Output goes to standard output (plain lines and JSON), refusals to
// standard error.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>

#include "platform/audio/AudioObjects.h"

namespace tiralo {

using audio::AudioSystem;
using audio::ObjectID;
using audio::PropertyAddress;
using audio::Scope;

// Addresses the watch mode listens to on every device (main element).
extern const PropertyAddress kWatchRateAddr;
extern const PropertyAddress kWatchInputConfigAddr;
extern const PropertyAddress kWatchOutputConfigAddr;

// Watch state. g_watchRunning starts set and is cleared by the signal handler;
// g_watchRunLoop is the write end of the pipe the main thread waits on (-1 outside watch).
// The watched list is owned here and replaced on every refresh, under g_watchMutex.
extern std::atomic<bool> g_watchRunning;
extern std::atomic<int> g_watchRunLoop;
extern std::unique_ptr<ObjectID[]> g_watchedDevices;
extern uint32_t g_watchedDeviceCount;
extern std::mutex g_watchMutex;

// JSON string: quotes, the escapes \b \t \n \f \r \" \\, \u00xx for the other control
// bytes; every other byte (0x7F, UTF-8 sequences) unchanged.
void tiralo_json_write_escaped(FILE* out, const char* text);
void tiralo_json_print_escaped(const char* text);

// Sum of the channels of the scope's stream configuration; 0 when it cannot be read.
uint32_t get_channel_count(AudioSystem& sys, ObjectID device, Scope scope);
// ["name 1", "name 2", ...] for channels 1..count on standard output.
void print_channel_names_json(AudioSystem& sys, ObjectID device, Scope scope, uint32_t count);
// The device list as JSON on standard output; 0, or 1 when the list cannot be read.
[[nodiscard]] int list_devices_json(AudioSystem& sys);

// Sets the nominal rate of the default devices (deviceName null or empty) or of every
// device whose name contains deviceName, ignoring case. 0 when at least one was set.
[[nodiscard]] int set_sample_rate(AudioSystem& sys, const char* deviceName, double rate);
// Sets the default input device's volume, clamped to 0..1. 0 when the platform accepted it.
[[nodiscard]] int set_input_volume(AudioSystem& sys, float volume);

// Watches for device changes until SIGINT or SIGTERM; returns 0.
[[nodiscard]] int watch_devices(AudioSystem& sys);
// Moves the device listeners to the current device list. The caller serialises: the
// system listener holds g_watchMutex; the start and the end of the watch run while no
// system listener can call.
void refresh_device_listeners(AudioSystem& sys);
// Listeners; clientData is the AudioSystem.
void watch_system_listener(ObjectID object, uint32_t count, const PropertyAddress* addresses,
                           void* clientData);
void watch_device_listener(ObjectID object, uint32_t count, const PropertyAddress* addresses,
                           void* clientData);
void watch_signal_handler(int sig);

// The command line: argv[1] selects the job. Returns the exit status.
[[nodiscard]] int ratectl_main(int argc, char** argv, AudioSystem& sys);

}  // namespace tiralo
