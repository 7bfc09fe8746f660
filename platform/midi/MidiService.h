// The platform's MIDI service as tiralo-midi-ports needs it: a client, virtual sources that
// other software on the machine can receive from, emitting messages on them, and the clocks
// the schedule runs on. Backends: sim/ (stand-in, time under a test's control) and
// pipewire/ (MIDI output ports of a PipeWire filter node).
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "common/Clock.h"

namespace tiralo::midi {

// Statuses are 0 for success, otherwise the platform's own code (negative errno on PipeWire).
class MidiService {
 public:
  virtual ~MidiService() = default;

  // Clocks. Wall clock: microseconds since the Unix epoch. Host clock: monotonic ticks, turned
  // into nanoseconds by timebase(). Any thread.
  virtual int64_t wallMicros() = 0;
  virtual uint64_t hostTicks() = 0;
  virtual Timebase timebase() = 0;
  // Waits on cv (lock held on entry and on return) until it is signalled or the host clock
  // reaches deadline (UINT64_MAX: no deadline). May return early; the caller looks again.
  virtual void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         uint64_t deadline) = 0;

  // Starts the player thread running fn(arg) at the platform's highest priority for user
  // work; joinThread waits for it. startThread returns a status.
  virtual int startThread(void (*fn)(void*), void* arg) = 0;
  virtual void joinThread() = 0;

  // The client that owns every source. Called once, from the main thread.
  virtual int createClient(const char* name) = 0;
  virtual void disposeClient() = 0;

  // Virtual sources. Names are UTF-8. A source is a non-zero handle. Called with the caller's
  // lock held, from any one thread at a time.
  virtual int createSource(const char* name, uint32_t* source) = 0;
  virtual int setName(uint32_t source, const char* name) = 0;
  virtual int setUniqueId(uint32_t source, int32_t uniqueId) = 0;
  // Drops every message handed over for the source and not yet emitted.
  virtual void dropPending(uint32_t source) = 0;
  // Emits everything handed over before, then removes the source; it never emits again.
  virtual int disposeSource(uint32_t source) = 0;

  // How long before its due time (host ticks) a message may be handed to emit(): a backend that
  // places messages at their time within the platform's cycle needs them one cycle ahead.
  virtual uint64_t leadTicks() = 0;
  // Hands over one MIDI 1.0 channel voice message (2 or 3 bytes) due at the given host time;
  // it goes out at that time, or at once when the time has passed.
  virtual int emit(uint32_t source, const uint8_t* bytes, int length, uint64_t due) = 0;
};

}  // namespace tiralo::midi
