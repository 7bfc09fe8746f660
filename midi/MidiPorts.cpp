/*
 * Turns line-based text commands read from a file descriptor into virtual MIDI sources and timed
 * MIDI messages on a MidiService. tl_midi_run starts the service and feeds raw chunks to a
 * TlLineReader, whose callback passes each line to tl_midi_handle_line. That function parses
 * outside the lock, then opens, sends or closes under g_lock. The player thread shares g_lock and
 * g_queue: it waits on g_wake until the earliest message is within the service's lead time, then
 * emits it. Shutdown marks g_stopping, closes every slot under the lock and wakes the player
 * before joining it.
 */
#include "midi/MidiPorts.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "common/StatusLine.h"

namespace tiralo {

// Guards every g_ variable below. It is taken by command handling and held by the player thread
// except inside waitUntil.
std::mutex g_lock;
std::condition_variable g_wake;
Timebase g_timebase = {1, 1};
// Source handle per slot; 0 means the slot has no port. Parsed slots are always 0..kTlMidiSlots-1,
// so indexing needs no further check.
uint32_t g_ports[kTlMidiSlots];
midi::MidiService* g_client = nullptr;
uint8_t g_stopping = 0;
TlMidiQueue g_queue;

// Destinations for events and diagnostics; tl_midi_start replaces them.
static FILE* g_out = stdout;
static FILE* g_err = stderr;

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool tl_decode_hex(const char* text, size_t length, uint8_t* out, size_t capacity) {
  // All characters are validated before any byte is written, so out is untouched on failure. For
  // example, "903C7F" (length 6) gives the bytes 0x90 0x3C 0x7F.
  if (length == 0 || length % 2 != 0 || length / 2 > capacity) return false;
  for (size_t i = 0; i < length; ++i) {
    if (hex_value(text[i]) < 0) return false;
  }
  for (size_t i = 0; i < length / 2; ++i) {
    out[i] = uint8_t(hex_value(text[2 * i]) << 4 | hex_value(text[2 * i + 1]));
  }
  return true;
}

bool tl_midi_message_allowed(const uint8_t* bytes, int length) {
  if (length != 2 && length != 3) return false;
  const uint8_t status = bytes[0];
  if (status < 0x80 || status > 0xEF) return false;
  // Status bytes 0xC0..0xDF take one data byte and the rest of 0x80..0xEF take two. So 0xC0 0x05
  // passes, but 0xC0 0x05 0x00 and 0x90 0x3C fail.
  const int expected = (status >= 0xC0 && status <= 0xDF) ? 2 : 3;
  if (length != expected) return false;
  for (int i = 1; i < length; ++i) {
    if (bytes[i] >= 0x80) return false;
  }
  return true;
}

bool tl_utf8_valid(const uint8_t* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    const uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    int more;
    uint32_t cp;
    // Lead bytes 0xC0 and 0xC1 fall into the else branch, because they could only encode overlong
    // two-byte forms.
    if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3;
      cp = c & 0x07;
    } else {
      return false;  // continuation byte, overlong lead or beyond U+10FFFF
    }
    // i < n here, so n - i - 1 cannot wrap. It is the number of bytes left after the lead byte.
    if (n - i - 1 < size_t(more)) return false;
    for (int k = 1; k <= more; ++k) {
      const uint8_t cc = s[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3F);
    }
    // Rejects the overlong and out-of-range forms the lead-byte test cannot see. E0 80 80 decodes
    // to 0, which is below 0x800; F4 90 80 80 decodes to 0x110000.
    if ((more == 2 && cp < 0x800) || (more == 3 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    i += more + 1;
  }
  return true;
}

// An optional '-' and 1 to 18 decimal digits, ending at a space or the end of the line.
static bool parse_number(const char*& p, const char* end, int64_t* value) {
  bool negative = false;
  if (p < end && *p == '-') {
    negative = true;
    ++p;
  }
  int digits = 0;
  int64_t v = 0;
  while (p < end && *p >= '0' && *p <= '9') {
    // At most 18 digits keeps v below 10^18, so v * 10 + digit cannot overflow int64_t. "-0"
    // parses as 0.
    if (++digits > 18) return false;
    v = v * 10 + (*p - '0');
    ++p;
  }
  if (digits == 0) return false;
  // A number must end at a space or at the line end, so "12a" is rejected. p is left just past the
  // digits.
  if (p < end && *p != ' ') return false;
  *value = negative ? -v : v;
  return true;
}

// Exactly one space between fields.
static bool expect_space(const char*& p, const char* end) {
  if (p >= end || *p != ' ') return false;
  ++p;
  return true;
}

bool tl_midi_parse_line(const char* line, size_t length, TlMidiCommand* out) {
  // "C 0" is the shortest line the grammar accepts.
  if (length < 3) return false;
  const char* p = line;
  const char* end = line + length;
  const char kind = *p++;
  if (kind != 'O' && kind != 'S' && kind != 'C') return false;
  if (!expect_space(p, end)) return false;
  int64_t slot;
  if (!parse_number(p, end, &slot) || slot < 0 || slot >= kTlMidiSlots) return false;
  TlMidiCommand cmd{};
  cmd.kind = kind;
  cmd.slot = int32_t(slot);
  if (kind == 'C') {
    // A close takes nothing after the slot, so even a trailing space makes the line invalid.
    if (p != end) return false;
    *out = cmd;
    return true;
  }
  if (!expect_space(p, end)) return false;
  int64_t number;
  if (!parse_number(p, end, &number)) return false;
  if (!expect_space(p, end)) return false;
  // The rest of the line after the third field is the hex payload.
  const size_t rest = size_t(end - p);
  if (kind == 'O') {
    if (number < INT32_MIN || number > INT32_MAX) return false;
    cmd.uniqueId = int32_t(number);
    // The name is 1 to kTlMidiMaxNameBytes bytes at two hex characters each; "4142" gives "AB"
    // with nameLength 2. Bytes of 0x80 and above pass this check and are checked as UTF-8 later by
    // apply_open.
    if (rest < 2 || rest > 2 * kTlMidiMaxNameBytes) return false;
    if (!tl_decode_hex(p, rest, cmd.name, sizeof cmd.name)) return false;
    cmd.nameLength = int32_t(rest / 2);
    for (int i = 0; i < cmd.nameLength; ++i) {
      if (cmd.name[i] < 0x20 || cmd.name[i] == 0x7F) return false;
    }
  } else {
    if (number <= 0) return false;
    cmd.time = number;
    // 4 or 6 hex characters give a 2- or 3-byte message, for example "S 2 5 C005". Its shape is
    // then checked by the message filter.
    if (rest != 4 && rest != 6) return false;
    if (!tl_decode_hex(p, rest, cmd.message, sizeof cmd.message)) return false;
    cmd.messageLength = int32_t(rest / 2);
    if (!tl_midi_message_allowed(cmd.message, cmd.messageLength)) return false;
  }
  *out = cmd;
  return true;
}

bool tl_queue_insert(TlMidiQueue* queue, const TlPendingMessage& message) {
  if (queue->count >= kTlMidiQueueCapacity) return false;
  // After every message not due later than this one: equal due times keep arrival order.
  int32_t at = queue->count;
  while (at > 0 && queue->items[at - 1].due > message.due) --at;
  std::memmove(&queue->items[at + 1], &queue->items[at],
               size_t(queue->count - at) * sizeof(TlPendingMessage));
  queue->items[at] = message;
  ++queue->count;
  return true;
}

void tl_queue_pop_front(TlMidiQueue* queue, TlPendingMessage* out) {
  *out = queue->items[0];
  --queue->count;
  std::memmove(&queue->items[0], &queue->items[1], size_t(queue->count) * sizeof(TlPendingMessage));
}

void tl_queue_remove_slot(TlMidiQueue* queue, int32_t slot) {
  int32_t kept = 0;
  // Stable in-place compaction: the kept entries keep their relative order, so the queue stays
  // sorted.
  for (int32_t i = 0; i < queue->count; ++i) {
    if (queue->items[i].slot != slot) queue->items[kept++] = queue->items[i];
  }
  queue->count = kept;
}

uint64_t tl_ns_to_ticks(uint64_t ns, Timebase tb) {
  if (tb.denom == 0 || tb.numer == 0) tb = {1, 1};
  // The 128-bit product cannot overflow. A zero numerator or denominator falls back to 1/1. With
  // numer 125 and denom 3, 1000 ns becomes 1000 * 3 / 125 = 24 ticks, and tl_ticks_to_ns maps 24
  // back to 1000.
  return uint64_t((unsigned __int128)ns * tb.denom / tb.numer);
}

uint64_t tl_ticks_to_ns(uint64_t ticks, Timebase tb) {
  if (tb.denom == 0 || tb.numer == 0) tb = {1, 1};
  return uint64_t((unsigned __int128)ticks * tb.numer / tb.denom);
}

void tl_line_reader_init(TlLineReader* reader) {
  reader->length = 0;
  reader->tooLong = false;
  reader->afterCR = false;
}

static void end_line(TlLineReader* r, void (*onLine)(const char*, size_t, void*), void* ctx) {
  // An overlong line is discarded here; the reader state is reset either way.
  if (!r->tooLong) onLine(r->line, r->length, ctx);
  r->length = 0;
  r->tooLong = false;
}

void tl_line_reader_feed(TlLineReader* r, const char* data, size_t size, bool eof,
                         void (*onLine)(const char*, size_t, void*), void* ctx) {
  for (size_t i = 0; i < size; ++i) {
    const char c = data[i];
    // afterCR persists across feed calls, so a CR LF split between two chunks still ends only one
    // line. CR CR gives an empty line.
    if (r->afterCR) {
      r->afterCR = false;
      if (c == '\n') continue;  // the LF of a CR LF
    }
    if (c == '\n' || c == '\r') {
      // Empty lines reach onLine with length 0; tl_midi_parse_line rejects them.
      end_line(r, onLine, ctx);
      r->afterCR = c == '\r';
      continue;
    }
    if (r->tooLong) continue;
    // A line of exactly kTlMidiMaxLine characters is kept. The next non-line-end character marks
    // it too long, and the rest is skipped up to its line end.
    if (r->length == kTlMidiMaxLine) {
      r->tooLong = true;
      continue;
    }
    r->line[r->length++] = c;
  }
  // At end of input, an unterminated line is delivered, or an overlong one is reset.
  if (eof && (r->length > 0 || r->tooLong)) end_line(r, onLine, ctx);
}

static void emit_control_change(uint32_t source, uint8_t status, uint8_t controller) {
  const uint8_t bytes[3] = {status, controller, 0};
  // Control change with value 0, stamped with the current host time so it goes out immediately.
  g_client->emit(source, bytes, 3, g_client->hostTicks());
}

// Caller holds g_lock. Queued and service-pending messages for the slot are removed before the
// resets are sent, so no earlier note can sound after all notes off. Closing a slot that is
// already closed does nothing.
void close_slot(int32_t slot) {
  const uint32_t source = g_ports[slot];
  if (source == 0) return;
  tl_queue_remove_slot(&g_queue, slot);
  g_client->dropPending(source);
  for (int channel = 0; channel < 16; ++channel) {
    emit_control_change(source, uint8_t(0xB0 + channel), 64);   // sustain off
    emit_control_change(source, uint8_t(0xB0 + channel), 123);  // all notes off
  }
  g_client->disposeSource(source);
  g_ports[slot] = 0;
}

static void player(void*) {
  std::unique_lock<std::mutex> lock(g_lock);
  while (!g_stopping) {
    if (g_queue.count == 0) {
      // With nothing queued, wait with no deadline; apply_send or shutdown notifies g_wake. Each
      // wake loops back to re-check g_stopping and the queue.
      g_client->waitUntil(lock, g_wake, UINT64_MAX);
      continue;
    }
    const uint64_t lead = g_client->leadTicks();
    const uint64_t now = g_client->hostTicks();
    const TlPendingMessage& first = g_queue.items[0];
    // Messages go to the service up to lead ticks early, stamped with their exact due time. With
    // lead 1000, now 5000 and due 7000, the player waits until tick 6000.
    if (first.due > now + lead) {
      g_client->waitUntil(lock, g_wake, first.due - lead);
      continue;
    }
    TlPendingMessage message;
    tl_queue_pop_front(&g_queue, &message);
    const uint32_t source = g_ports[message.slot];
    // A message for a slot without a source is discarded.
    if (source != 0) g_client->emit(source, message.bytes, message.length, message.due);
  }
}

int tl_midi_start(midi::MidiService* service, FILE* out, FILE* err) {
  // With SIGPIPE ignored, a write to a closed pipe fails with an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
  g_out = out;
  g_err = err;
  g_client = service;
  g_timebase = service->timebase();
  // State is reset before the player thread starts, so the thread never sees leftovers from
  // earlier runs.
  for (auto& port : g_ports) port = 0;
  g_queue.count = 0;
  g_stopping = 0;
  if (service->createClient("Tiralo") != 0) {
    status_line(g_err, "[MIDI] could not create the CoreMIDI client\n");
    return kTlMidiExitStartup;
  }
  if (service->startThread(player, nullptr) != 0) {
    status_line(g_err, "[MIDI] could not start the player thread\n");
    // The client is disposed when the player cannot start, so a startup failure leaves nothing
    // open.
    service->disposeClient();
    return kTlMidiExitStartup;
  }
  status_line(g_out, "{\"event\":\"ready\"}\n");
  return kTlMidiExitOk;
}

static void apply_open(const TlMidiCommand& cmd) {
  if (!tl_utf8_valid(cmd.name, size_t(cmd.nameLength))) {
    status_line(g_err, "[MIDI] port name is not UTF-8; slot %d left alone\n", cmd.slot);
    return;
  }
  char name[kTlMidiMaxNameBytes + 1];
  std::memcpy(name, cmd.name, size_t(cmd.nameLength));
  name[cmd.nameLength] = '\0';
  // Opening a slot that already has a source only renames it. A unique id is applied only when a
  // source is created, and only if it is nonzero.
  if (g_ports[cmd.slot] != 0) {
    g_client->setName(g_ports[cmd.slot], name);
    return;
  }
  uint32_t source = 0;
  const int status = g_client->createSource(name, &source);
  if (status == 0 && source != 0) {
    if (cmd.uniqueId != 0) g_client->setUniqueId(source, cmd.uniqueId);
    g_ports[cmd.slot] = source;
    status_line(g_out, "{\"event\":\"opened\",\"slot\":%d}\n", cmd.slot);
    return;
  }
  status_line(g_err, "[MIDI] could not create port in slot %d (status %d)\n", cmd.slot, status);
  status_line(g_out, "{\"event\":\"open-failed\",\"slot\":%d}\n", cmd.slot);
}

static void apply_send(const TlMidiCommand& cmd) {
  if (g_ports[cmd.slot] == 0) return;
  // delay is in microseconds. Past or present times, and times more than 2 s ahead, are sent at
  // once. A message 1.5 s ahead gets 1,500,000 µs, which is 1.5e9 ns converted to ticks.
  int64_t delay = cmd.time - g_client->wallMicros();
  if (delay > kTlMidiMaxAheadMicros || delay <= 0) delay = 0;
  TlPendingMessage message{};
  message.due = g_client->hostTicks() + tl_ns_to_ticks(uint64_t(delay) * 1000u, g_timebase);
  message.slot = cmd.slot;
  // Always copies 3 bytes; for a 2-byte message the third comes from the zero-initialised command,
  // and length records how many bytes are used.
  std::memcpy(message.bytes, cmd.message, 3);
  message.length = cmd.messageLength;
  // When the queue is full, the message is dropped without notice.
  if (!tl_queue_insert(&g_queue, message)) return;
  // Wakes the player, since the new message may be due before the deadline it is waiting for.
  g_wake.notify_one();
}

void tl_midi_handle_line(const char* line, size_t length) {
  TlMidiCommand cmd;
  // Parsing needs no shared state, so it runs before the lock is taken.
  if (!tl_midi_parse_line(line, length, &cmd)) return;
  std::lock_guard<std::mutex> lock(g_lock);
  switch (cmd.kind) {
    case 'C':
      close_slot(cmd.slot);
      break;
    case 'S':
      apply_send(cmd);
      break;
    case 'O':
      apply_open(cmd);
      break;
  }
}

void tl_midi_shutdown() {
  {
    std::lock_guard<std::mutex> lock(g_lock);
    g_stopping = 1;
    for (int32_t slot = 0; slot < kTlMidiSlots; ++slot) close_slot(slot);
    g_wake.notify_all();
  }
  // The join happens after the lock is released, because the player must take g_lock again to see
  // g_stopping and return.
  g_client->joinThread();
  g_client->disposeClient();
}

static void on_line(const char* line, size_t length, void*) { tl_midi_handle_line(line, length); }

int tl_midi_run(int fd, midi::MidiService* service, FILE* out, FILE* err) {
  const int started = tl_midi_start(service, out, err);
  if (started != kTlMidiExitOk) return started;
  static TlLineReader reader;
  tl_line_reader_init(&reader);
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    // Interrupted reads are retried. End of input and read errors both end the loop, and the final
    // feed with eof delivers any pending line.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    tl_line_reader_feed(&reader, chunk, size_t(n), false, on_line, nullptr);
  }
  tl_line_reader_feed(&reader, chunk, 0, true, on_line, nullptr);
  tl_midi_shutdown();
  return kTlMidiExitOk;
}

}  // namespace tiralo
