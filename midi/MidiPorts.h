// tiralo-midi-ports: up to eight virtual MIDI sources fed by timed text commands on standard
// input. The grammar, the message filter and the timed queue are plain functions; the
// program's state is process-wide, guarded by one lock that the command reader and the player
// thread share, so a closed slot can never receive a late message.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "common/Clock.h"
#include "platform/midi/MidiService.h"

namespace tiralo {

inline constexpr int kTlMidiSlots = 8;
inline constexpr int kTlMidiQueueCapacity = 4096;
inline constexpr size_t kTlMidiMaxLine = 510;  // characters before the line end
inline constexpr int kTlMidiMaxNameBytes = 120;
inline constexpr int64_t kTlMidiMaxAheadMicros = 2000000;  // later than this: due at once

inline constexpr int kTlMidiExitOk = 0;
inline constexpr int kTlMidiExitStartup = 1;

// One message waiting for its due time.
struct TlPendingMessage {
  uint64_t due;  // host clock ticks
  int32_t slot;
  uint8_t bytes[3];  // status, data 1, data 2
  int32_t length;    // 2 or 3
};

// Pending messages sorted by due time, earliest first; equal due times keep arrival order.
struct TlMidiQueue {
  int32_t count;
  TlPendingMessage items[kTlMidiQueueCapacity];
};

// A parsed command line.
struct TlMidiCommand {
  char kind;  // 'O', 'S' or 'C'
  int32_t slot;
  int32_t uniqueId;                   // O
  uint8_t name[kTlMidiMaxNameBytes];  // O: raw bytes, not yet checked for UTF-8
  int32_t nameLength;                 // O
  int64_t time;                       // S: wall-clock microseconds since the epoch
  uint8_t message[3];                 // S
  int32_t messageLength;              // S
};

// True when length is not 0, is even, length / 2 <= capacity and every character is a hex
// digit; then length / 2 bytes are written to out.
bool tl_decode_hex(const char* text, size_t length, uint8_t* out, size_t capacity);
// The message filter: 2 or 3 bytes of one MIDI 1.0 channel voice message, no running status.
bool tl_midi_message_allowed(const uint8_t* bytes, int length);
// Strict UTF-8: no overlong forms, surrogates or code points above U+10FFFF.
bool tl_utf8_valid(const uint8_t* bytes, size_t length);
// Parses one line (without its line end). False when it does not match the grammar exactly.
bool tl_midi_parse_line(const char* line, size_t length, TlMidiCommand* out);

// Queue operations. Insert fails (false) when the queue is full.
bool tl_queue_insert(TlMidiQueue* queue, const TlPendingMessage& message);
void tl_queue_pop_front(TlMidiQueue* queue, TlPendingMessage* out);
void tl_queue_remove_slot(TlMidiQueue* queue, int32_t slot);

// Host ticks for a number of nanoseconds, and back, in the given timebase.
uint64_t tl_ns_to_ticks(uint64_t ns, Timebase tb);
uint64_t tl_ticks_to_ns(uint64_t ticks, Timebase tb);

// Splits a byte stream into lines: LF, CR LF, a lone CR or the end of input end a line; a line
// of more than kTlMidiMaxLine characters is dropped whole, up to its line end.
struct TlLineReader {
  char line[kTlMidiMaxLine + 1];
  size_t length;
  bool tooLong;
  bool afterCR;
};
void tl_line_reader_init(TlLineReader* reader);
// Calls onLine(line, length, ctx) for each complete line in data; eof ends a pending line.
void tl_line_reader_feed(TlLineReader* reader, const char* data, size_t size, bool eof,
                         void (*onLine)(const char*, size_t, void*), void* ctx);

// Process-wide state.
extern std::mutex g_lock;
extern std::condition_variable g_wake;
extern Timebase g_timebase;
extern uint32_t g_ports[kTlMidiSlots];
extern midi::MidiService* g_client;
extern uint8_t g_stopping;
extern TlMidiQueue g_queue;

// Start-up: ignores SIGPIPE, creates the client "Tiralo", starts the player thread and prints
// the ready event. Returns 0, or kTlMidiExitStartup after printing why.
int tl_midi_start(midi::MidiService* service, FILE* out, FILE* err);
// Applies one line (without its line end); lines off the grammar are ignored.
void tl_midi_handle_line(const char* line, size_t length);
// Closes one slot (g_lock held): drops its pending messages, sends sustain off and all notes
// off on every channel, disposes of the source.
void close_slot(int32_t slot);
// End of input: closes every slot, stops the player, disposes of the client.
void tl_midi_shutdown();
// The whole program on a file descriptor: start-up, commands until the end of input, shutdown.
int tl_midi_run(int fd, midi::MidiService* service, FILE* out, FILE* err);

}  // namespace tiralo
